#ifndef VESK_PLATFORM_THREAD_ID_H_
#define VESK_PLATFORM_THREAD_ID_H_

#include <cstdint>

namespace vesk::platform {

// The calling thread's system-wide id; never 0, so 0 can mean "no thread".
uint32_t CurrentThreadId();

}  // namespace vesk::platform

#endif  // VESK_PLATFORM_THREAD_ID_H_
