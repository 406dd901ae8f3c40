// Compiled only for its precompiled header.
int main() { return 0; }
