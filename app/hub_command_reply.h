// THubCommandReply: the reply of a command that no client waits for, a hub's
// switch through the MQTT bridge: its answer goes nowhere, a failure becomes
// one console line, and it is over once answered or once the MQTT side ends
// (THubCommandEnd), so that its command stops then.
//
// Thread-safety: every method may be called from any thread.
#ifndef VOLO_APP_HUB_COMMAND_REPLY_H_
#define VOLO_APP_HUB_COMMAND_REPLY_H_

#include <functional>
#include <memory>
#include <set>
#include <string>

#include "http/socket_command.h"
#include "platform/mutex.h"

class THubCommandReply;

// The end of the MQTT side, shared by its replies: Signal ends every wait.
class THubCommandEnd {
 public:
  void Signal() EXCLUDES(Lock);

 private:
  friend class THubCommandReply;
  TMutex Lock;
  bool Ended GUARDED_BY(Lock) = false;
  std::set<THubCommandReply*> Replies GUARDED_BY(Lock);  // those that live, told of the end
};

class THubCommandReply : public TCommandReply {
 public:
  // Print gets the one line of a failure, with What (e.g. "on for
  // 7A-76-19-0B-94-28") in it; it and End must outlive the reply.
  THubCommandReply(std::shared_ptr<THubCommandEnd> End, std::string What,
                   std::function<void(const std::string& Line)> Print);
  ~THubCommandReply() override;
  THubCommandReply(const THubCommandReply&) = delete;
  THubCommandReply& operator=(const THubCommandReply&) = delete;

  void Answer(const std::string& Text) override;
  void Fail(const std::string& Text) override;
  TClock::time_point Arrived() const override { return ArrivedAt; }
  bool Withdrawn() const override;

 private:
  friend class THubCommandEnd;  // tells its replies that it is over

  // Constant after construction.
  const std::shared_ptr<THubCommandEnd> End;
  const std::string What;
  const std::function<void(const std::string& Line)> Print;
  const TClock::time_point ArrivedAt = TClock::now();

  bool Answered GUARDED_BY(End->Lock) = false;
};

#endif  // VOLO_APP_HUB_COMMAND_REPLY_H_
