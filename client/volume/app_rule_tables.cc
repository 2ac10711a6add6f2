/*
 * Keeps the reader-program list behind one mutex; the getter returns a copy taken under the lock,
 * so callers never read the vector while a setter replaces it.
 */
#include "client/volume/app_rule_tables.h"

#include <mutex>
#include <utility>

namespace vesk::client {
namespace {

std::mutex g_reader_lock;
std::vector<std::u16string>& ReaderNames() {
  static std::vector<std::u16string> names;
  return names;
}

}  // namespace

std::vector<std::u16string> ReaderProgramNames() {
  std::lock_guard<std::mutex> guard(g_reader_lock);
  return ReaderNames();
}

void SetReaderProgramNames(std::vector<std::u16string> names) {
  std::lock_guard<std::mutex> guard(g_reader_lock);
  ReaderNames() = std::move(names);
}

}  // namespace vesk::client
