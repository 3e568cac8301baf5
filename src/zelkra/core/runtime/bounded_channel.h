// A bounded channel between one producer and one consumer thread, carrying whole messages
// (typically batches). `send` waits while the channel holds `capacity` messages; `receive`
// waits until a message arrives or the producer closed its end.
//
// Either side may end the exchange: the producer's close_send() lets the consumer drain what
// is queued and then see the end of input; the consumer's close_receive() (it stopped early,
// for example on its own failure) makes every pending and later send return false, so that a
// producer never waits for a consumer that is gone. Both are idempotent.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace zelkra::core {

template <class T>
class BoundedChannel {
 public:
  explicit BoundedChannel(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  BoundedChannel(const BoundedChannel&) = delete;
  BoundedChannel& operator=(const BoundedChannel&) = delete;

  // Queues `message`, waiting for a free slot. False (the message dropped) when the receiving
  // end is closed, also when it closes during the wait.
  bool send(T message) {
    std::unique_lock lock(mutex_);
    slot_free_.wait(lock, [&] { return receive_closed_ || queue_.size() < capacity_; });
    if (receive_closed_) return false;
    queue_.push_back(std::move(message));
    message_ready_.notify_one();
    return true;
  }

  // The next message in send order, or none once the sending end is closed and the queue is
  // empty (or the receiving end itself was closed).
  std::optional<T> receive() {
    std::unique_lock lock(mutex_);
    message_ready_.wait(lock, [&] { return send_closed_ || receive_closed_ || !queue_.empty(); });
    if (receive_closed_ || queue_.empty()) return std::nullopt;
    T message = std::move(queue_.front());
    queue_.pop_front();
    slot_free_.notify_one();
    return message;
  }

  // The producer is done: the consumer drains the queue, then sees the end of input.
  void close_send() {
    std::lock_guard lock(mutex_);
    send_closed_ = true;
    message_ready_.notify_all();
  }

  // The consumer is gone: queued messages are dropped and every send fails.
  void close_receive() {
    std::lock_guard lock(mutex_);
    receive_closed_ = true;
    queue_.clear();
    slot_free_.notify_all();
    message_ready_.notify_all();
  }

  size_t capacity() const { return capacity_; }

 private:
  const size_t capacity_;
  std::mutex mutex_;
  std::condition_variable slot_free_;
  std::condition_variable message_ready_;
  std::deque<T> queue_;
  bool send_closed_ = false;
  bool receive_closed_ = false;
};

}  // namespace zelkra::core
