// A stand-in for another program on the machine, for the tests of the
// application rules: copied under the name a test needs and started, it
// starts a second thread, prints that thread's id and waits until its
// standard input ends.
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

int main() {
  std::thread second([] {
    std::printf("%ld\n", static_cast<long>(::syscall(SYS_gettid)));
    std::fflush(stdout);
    char byte;
    while (::read(0, &byte, 1) > 0) {
    }
  });
  second.join();
  return 0;
}
