// Carrier of the tests' precompiled schema header (proto/CMakeLists.txt).
int main() { return 0; }
