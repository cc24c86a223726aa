#include "app/hub_command_reply.h"

#include <utility>

void THubCommandEnd::Signal() {
  TMutexLock Guard(Lock);
  Ended = true;
  // Under the lock, so that no reply goes meanwhile: their handlers only stop
  // sessions, which never take this lock while they hold theirs.
  for (THubCommandReply* Reply : Replies) Reply->Over();
}

THubCommandReply::THubCommandReply(std::shared_ptr<THubCommandEnd> End, std::string What,
                                   std::function<void(const std::string& Line)> Print)
    : End(std::move(End)), What(std::move(What)), Print(std::move(Print)) {
  bool Ended;
  {
    TMutexLock Guard(this->End->Lock);
    Ended = this->End->Ended;
    this->End->Replies.insert(this);
  }
  if (Ended) Over();
}

THubCommandReply::~THubCommandReply() {
  TMutexLock Guard(End->Lock);
  End->Replies.erase(this);
}

void THubCommandReply::Answer(const std::string&) {
  {
    TMutexLock Guard(End->Lock);
    Answered = true;
  }
  Over();
}

void THubCommandReply::Fail(const std::string& Text) {
  {
    TMutexLock Guard(End->Lock);
    if (Answered) return;
    Answered = true;
  }
  Over();
  if (Print) Print("MQTT " + What + " failed: " + Text);
}

bool THubCommandReply::Withdrawn() const {
  TMutexLock Guard(End->Lock);
  return End->Ended;
}
