// A module that reaches the host by a path of its own.
#include "../../../platform/host/host.h"
int main() { return 0; }
