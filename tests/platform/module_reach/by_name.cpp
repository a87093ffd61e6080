// A module that names a backend's table, which a module's include path does not hold.
#include "backend.h"
int main() { return 0; }
