// A module that includes the handheld's services alone.
#include "screen.h"
#include "ctrl.h"
int main() { return 0; }
