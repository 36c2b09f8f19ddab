#pragma once
#include "image/reference.hpp"
