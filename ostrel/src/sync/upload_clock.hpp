// The time the upload time limit counts: all of it but a completion's wait for the writer. A
// download apply can hold the writer for longer than the limit, and an upload cancelled while it
// waits to complete what the back end has already taken would post the same changes again.
//
//   {
//     UploadClock::Pause pause(state->upload_clock);
//     lease = co_await acquire_connection(state, /*write=*/true);
//   }
//   UploadClock::Reading now = state->upload_clock.read();
#pragma once

#include <chrono>
#include <mutex>

#include "runtime/event.hpp"
#include "runtime/time.hpp"

namespace ostrel::client {

class UploadClock {
 public:
  // Holds the clock still while it lives; pauses may overlap.
  class Pause {
   public:
    explicit Pause(UploadClock& clock) : clock_(clock) { clock_.begin_pause(); }
    Pause(const Pause&) = delete;
    Pause& operator=(const Pause&) = delete;
    ~Pause() { clock_.end_pause(); }

   private:
    UploadClock& clock_;
  };

  struct Reading {
    std::chrono::nanoseconds counted;  // since the clock was made; it never goes back
    bool paused = false;
  };

  Reading read() const {
    std::lock_guard lock(lock_);
    const runtime::Clock::time_point until = pauses_ > 0 ? paused_since_ : runtime::Clock::now();
    return Reading{until - made_ - paused_for_, pauses_ > 0};
  }

  // Notified whenever the clock stops or starts again.
  runtime::EventListener listen() const { return changed_.listen(); }

 private:
  void begin_pause() {
    {
      std::lock_guard lock(lock_);
      if (pauses_++ > 0) return;
      paused_since_ = runtime::Clock::now();
    }
    changed_.notify_all();
  }
  void end_pause() {
    {
      std::lock_guard lock(lock_);
      if (--pauses_ > 0) return;
      paused_for_ += runtime::Clock::now() - paused_since_;
    }
    changed_.notify_all();
  }

  mutable std::mutex lock_;
  const runtime::Clock::time_point made_ = runtime::Clock::now();
  int pauses_ = 0;
  runtime::Clock::time_point paused_since_;
  std::chrono::nanoseconds paused_for_{0};  // the pauses that have ended
  runtime::Event changed_;
};

}  // namespace ostrel::client
