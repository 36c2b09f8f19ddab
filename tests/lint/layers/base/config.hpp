// The ground floor reaching up in angle brackets, which -I src resolves as it does the quoted name: refused
// all the same. The standard and library headers beside it name no file under the root and are let be.
#pragma once
#include <vector>
#include <boost/asio/awaitable.hpp>
#include <sandbox/backend.hpp>
