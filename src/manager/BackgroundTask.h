// BackgroundTask: blocking work of the desktop manager (a conversation with a mail
// server or a sign-in provider) on a thread of its own, so the windows, the timer and
// a running scan's completion go on meanwhile. What the work reports comes back to the
// GUI thread as queued calls; once the task is cancelled they are dropped.
//
// Cancel returns at once: the work is told through a file descriptor that becomes
// readable (for a poll of its own), and otherwise ends within its own time limits;
// whatever it reports afterwards is dropped. The program does not wait for such a
// thread when it ends (Unfinished).
#pragma once

#include <functional>
#include <memory>

class TBackgroundTask {
 public:
  // A call for the GUI thread.
  using TCall = std::function<void()>;
  // What the work gets: Post queues a call for the GUI thread; CancelFd becomes
  // readable when the task is cancelled.
  struct TContext {
    std::function<void(TCall Call)> Post;
    int CancelFd = -1;
  };
  // The work runs on the task's thread and returns the call that ends the task on the
  // GUI thread (its result).
  using TWork = std::function<TCall(const TContext& Context)>;

  TBackgroundTask() = default;
  ~TBackgroundTask();  // cancels
  TBackgroundTask(const TBackgroundTask&) = delete;
  TBackgroundTask& operator=(const TBackgroundTask&) = delete;

  // Cancels a task under way, then starts Work. Raises when no thread can be made.
  void Start(TWork Work);
  void Cancel();
  // From Start until the ending call has run (or Cancel).
  bool Running() const;

  // Threads still running, cancelled or not.
  static int Unfinished();

 private:
  struct TState;
  std::shared_ptr<TState> FState;
};
