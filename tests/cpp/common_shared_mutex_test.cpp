// The model's reader-writer lock: once a writer waits, no new reader gets in; the writer gets in
// when the readers already inside leave; readers and a later writer all get in after it. Every
// wait below is for a state the lock reaches, never for a guessed time.

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "common/writer_preferring_shared_mutex.hpp"
#include "tests/cpp/check.hpp"

using tarvex::WriterPreferringSharedMutex;

namespace {

template <typename Condition> void wait_until(Condition condition) {
  while (!condition())
    std::this_thread::yield();
}

// A new reader is refused exactly when a writer is inside or waiting.
bool reader_refused(WriterPreferringSharedMutex &mutex) {
  if (!mutex.try_lock_shared())
    return true;
  mutex.unlock_shared();
  return false;
}

} // namespace

int main() {
  WriterPreferringSharedMutex mutex;

  // Readers share it; a writer cannot take it from them.
  mutex.lock_shared();
  TARVEX_CHECK(mutex.try_lock_shared());
  mutex.unlock_shared();
  TARVEX_CHECK(!mutex.try_lock());

  // A writer arrives while a reader is inside: it waits, and from then on new readers are
  // refused although only readers are inside.
  std::atomic<bool> writer_inside{false}, release_writer{false};
  std::thread writer([&] {
    mutex.lock();
    writer_inside = true;
    wait_until([&] { return release_writer.load(); });
    writer_inside = false;
    mutex.unlock();
  });
  wait_until([&] { return reader_refused(mutex); });
  TARVEX_CHECK(!writer_inside);

  // The reader that was inside leaves: the writer gets in.
  mutex.unlock_shared();
  wait_until([&] { return writer_inside.load(); });
  TARVEX_CHECK(reader_refused(mutex));
  TARVEX_CHECK(!mutex.try_lock());

  // Readers and a second writer that arrive while the writer works all get in after it.
  std::atomic<int> readers_done{0};
  std::atomic<bool> second_writer_done{false};
  std::thread readers[3];
  for (auto &reader : readers)
    reader = std::thread([&] {
      const std::shared_lock<WriterPreferringSharedMutex> lock(mutex);
      ++readers_done;
    });
  std::thread second_writer([&] {
    const std::unique_lock<WriterPreferringSharedMutex> lock(mutex);
    second_writer_done = true;
  });
  TARVEX_CHECK(readers_done == 0 && !second_writer_done);
  release_writer = true;
  writer.join();
  for (auto &reader : readers)
    reader.join();
  second_writer.join();
  TARVEX_CHECK(readers_done == 3 && second_writer_done);

  // Free again, for readers and writers alike.
  TARVEX_CHECK(mutex.try_lock());
  mutex.unlock();
  TARVEX_CHECK(mutex.try_lock_shared());
  mutex.unlock_shared();

  // Long overlapping readers on four threads and a writer that asks a hundred times once they
  // run: every request of the writer is served while the readers go on.
  std::atomic<bool> stop{false};
  std::atomic<long> reads{0};
  std::thread loops[4];
  for (auto &loop : loops)
    loop = std::thread([&] {
      while (!stop) {
        const std::shared_lock<WriterPreferringSharedMutex> lock(mutex);
        for (volatile int spin = 0; spin < 20000; ++spin) {
        }
        ++reads;
      }
    });
  wait_until([&] { return reads.load() >= 8; });
  for (int write = 0; write < 100; ++write) {
    const std::unique_lock<WriterPreferringSharedMutex> lock(mutex);
  }
  stop = true;
  for (auto &loop : loops)
    loop.join();

  return tarvex::test::finish();
}
