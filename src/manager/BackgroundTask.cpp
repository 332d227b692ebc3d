/*
 * Runs one piece of work on a detached thread and brings its results back to the GUI thread by a
 * queued invocation on the application object. Each start gets fresh shared state: a cancelled
 * flag and a non-blocking pipe whose read end the work can watch. Cancel sets the flag, writes one
 * byte to wake the work and drops the owner's reference, while the thread keeps the state alive
 * until it ends.
 */
#include "manager/BackgroundTask.h"

#include <fcntl.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QMetaObject>
#include <atomic>
#include <cerrno>
#include <system_error>
#include <thread>

#include "platform/UniqueFd.h"

namespace {

std::atomic<int> UnfinishedTasks{0};

}  // namespace

struct TBackgroundTask::TState {
  std::atomic<bool> Cancelled{false};
  bool Finished = false;  // GUI thread only
  platform::TUniqueFd CancelRead, CancelWrite;

  // Queues Call for the GUI thread, where it runs unless the task was cancelled.
  static void Post(const std::shared_ptr<TState>& State, TCall Call) {
    // The flag is checked again when the call runs, since Cancel may come between queueing and
    // running.
    if (State->Cancelled) return;
    if (QCoreApplication* App = QCoreApplication::instance())
      QMetaObject::invokeMethod(
          App,
          [State, Call = std::move(Call)] {
            if (!State->Cancelled) Call();
          },
          Qt::QueuedConnection);
  }
};

TBackgroundTask::~TBackgroundTask() { Cancel(); }

int TBackgroundTask::Unfinished() { return UnfinishedTasks.load(); }

bool TBackgroundTask::Running() const { return FState && !FState->Finished; }

void TBackgroundTask::Cancel() {
  if (!FState) return;
  FState->Cancelled = true;
  // The pipe is new and holds at most this byte: the write cannot block or fail for space.
  const char Byte = 'x';
  const ssize_t Written = ::write(FState->CancelWrite.Get(), &Byte, 1);
  static_cast<void>(Written);
  // After the reset, Running() reads false, even while the thread is still working.
  FState.reset();
}

void TBackgroundTask::Start(TWork Work) {
  Cancel();
  auto State = std::make_shared<TState>();
  int Fds[2];
  if (::pipe2(Fds, O_CLOEXEC | O_NONBLOCK) != 0)
    throw std::system_error(errno, std::system_category(), "Cannot start the task");
  State->CancelRead.Reset(Fds[0]);
  State->CancelWrite.Reset(Fds[1]);
  // The count rises before the thread exists and falls as its last step, so Unfinished() covers
  // every thread that has not yet returned.
  ++UnfinishedTasks;
  try {
    std::thread([State, Work = std::move(Work)] {
      TContext Context;
      Context.Post = [State](TCall Call) { TState::Post(State, std::move(Call)); };
      Context.CancelFd = State->CancelRead.Get();
      TCall End = Work(Context);
      // The end is posted like any other call: after Cancel, neither Finished nor End happens.
      TState::Post(State, [State, End = std::move(End)] {
        State->Finished = true;
        if (End) End();
      });
      --UnfinishedTasks;
    }).detach();
  } catch (...) {
    // When the thread cannot be created, the count is restored and FState stays empty.
    --UnfinishedTasks;
    throw;
  }
  FState = std::move(State);
}
