#include "driver/fsd_requests.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/fsd_records.h"

namespace vesk::driver {
namespace {

using namespace platform;  // NOLINT: the wire vocabulary

template <typename T>
void Put(std::vector<uint8_t>& bytes, size_t offset, T value) {
  std::memcpy(bytes.data() + offset, &value, sizeof(T));
}

// A write request carries every byte it should and no other: header and
// fields as laid out, zeros where nothing is set, then the data. The data
// part is no longer cleared before the copy, so a byte the copy missed, or
// a field left uncleared, would show here as whatever the heap held.
TEST(FsdRequestsWrite, RequestHoldsHeaderFieldsAndDataExactly) {
  constexpr uint32_t kDrive = 7;
  constexpr uint32_t kInode = 0x1234;
  constexpr uint64_t kOffset = 0x0102030405060708ull;
  const uint32_t lengths[] = {0, 1, 4096, (1u << 20) + 7};

  std::vector<uint8_t> seen;
  uint32_t seen_code = 0;
  const DriverRequestCallback callback = [&](uint32_t code, const uint8_t* request, size_t length,
                                             uint8_t* reply, size_t capacity,
                                             uint32_t* reply_size) {
    seen_code = code;
    seen.assign(request, request + length);
    std::vector<uint8_t> answer(32, 0);
    answer[kFsdTagOffset] = request[kFsdTagOffset];
    Put<uint32_t>(answer, kFsdReplySizeOffset, 32);
    Put<uint32_t>(answer, kFsdReplyStatusOffset, kNtSuccess);
    uint32_t data_length = 0;
    std::memcpy(&data_length, request + 48, 4);
    Put<uint32_t>(answer, 24, data_length);
    if (capacity < answer.size()) return 0;
    std::memcpy(reply, answer.data(), answer.size());
    *reply_size = 32;
    return 0;
  };
  FsdRequests requests(&callback, kDrive);

  for (uint32_t length : lengths) {
    SCOPED_TRACE(length);
    std::vector<char> data(length);
    for (uint32_t i = 0; i < length; ++i) data[i] = static_cast<char>(i * 131 + i / 251 + 1);
    uint32_t written = 0;
    ASSERT_EQ(requests.Write(kInode, kOffset, data.data(), length, &written), 0);
    EXPECT_EQ(written, length);
    EXPECT_EQ(seen_code, kFsdWriteInode);

    ASSERT_EQ(seen.size(), 52u + length);
    std::vector<uint8_t> expected(52 + size_t{length}, 0);
    expected[kFsdTagOffset] = seen[kFsdTagOffset];  // any tag; the reply echoes it
    Put<uint32_t>(expected, kFsdDriveOffset, kDrive);
    Put<uint32_t>(expected, 32, kInode);
    Put<uint64_t>(expected, 40, kOffset);
    Put<uint32_t>(expected, 48, length);
    if (length != 0) std::memcpy(expected.data() + 52, data.data(), length);
    size_t first_difference = 0;
    while (first_difference < seen.size() && seen[first_difference] == expected[first_difference]) {
      ++first_difference;
    }
    EXPECT_EQ(first_difference, seen.size()) << "first wrong byte at " << first_difference;
  }
}

}  // namespace
}  // namespace vesk::driver
