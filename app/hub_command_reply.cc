#include "app/hub_command_reply.h"

#include <chrono>
#include <utility>

void THubCommandEnd::Signal() {
  TMutexLock Guard(Lock);
  Ended = true;
  Changed.notify_all();
}

THubCommandReply::THubCommandReply(std::shared_ptr<THubCommandEnd> End, std::string What,
                                   std::function<void(const std::string& Line)> Print)
    : End(std::move(End)), What(std::move(What)), Print(std::move(Print)) {}

void THubCommandReply::Answer(const std::string&) {
  TMutexLock Guard(End->Lock);
  Answered = true;
  End->Changed.notify_all();
}

void THubCommandReply::Fail(const std::string& Text) {
  {
    TMutexLock Guard(End->Lock);
    if (Answered) return;
    Answered = true;
    End->Changed.notify_all();
  }
  if (Print) Print("MQTT " + What + " failed: " + Text);
}

bool THubCommandReply::Withdrawn() const {
  TMutexLock Guard(End->Lock);
  return End->Ended;
}

bool THubCommandReply::WaitOver(uint32_t Milliseconds) {
  TMutexLock Guard(End->Lock);
  return End->Lock.WaitFor(End->Changed, std::chrono::milliseconds(Milliseconds),
                           [this]() REQUIRES(End->Lock) { return Answered || End->Ended; });
}
