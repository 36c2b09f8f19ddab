// A source in the root, outside every floor folder: check-layers must refuse it.
#include "sandbox/backend.hpp"
int main() { return 0; }
