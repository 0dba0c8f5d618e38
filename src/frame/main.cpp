// Placeholder entry point until the frame subsystem lands.
#include <cstdio>
int main() { std::puts("7.5"); return 0; }
