// Carrier of a precompiled schema header (proto/CMakeLists.txt).
int main() { return 0; }
