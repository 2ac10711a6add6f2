// Vesk64Util: the client's companion. It reads no arguments (the client
// passes "-VeskClientCall").
#include "util64/companion.h"

int main() { return vesk::util64::RunCompanion(); }
