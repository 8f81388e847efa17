// The fake platform's agents area: what the real agent programs ask of the platform. Claude Code
// sends Anthropic Messages requests (streamed or not) with the managed key as its bearer token;
// Codex sends OpenAI Responses requests with a key of the platform's as its bearer token.
#pragma once

#include <mutex>
#include <string>

namespace fakes {

class AIPlatform;

class AgentsArea {
 public:
  explicit AgentsArea(AIPlatform& platform);
  /// The text every answer carries.
  void SetReply(std::string text);

 private:
  mutable std::mutex mu_;
  std::string reply_ = "hi from the fake platform";
};

}  // namespace fakes
