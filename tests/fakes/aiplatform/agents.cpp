/*
 * Plays the model side of two chat protocols with one canned text. Each route checks the key first
 * and refuses with a 401 in its own protocol's error shape. Answers that carry the text copy
 * reply_ under mu_ and then build the JSON without the lock, either as server-sent events in
 * chunks or as a single body. SetReply therefore affects later answers and not one already being
 * built.
 */
#include "tests/fakes/aiplatform/agents.h"

#include <nlohmann/json.hpp>

#include "tests/fakes/aiplatform/ai_platform.h"
#include "tests/fakes/aiplatform/keys.h"

namespace fakes {
namespace {

// Builds one server-sent event; the blank line at the end is what closes it. dump() without an
// indent escapes newlines inside strings, so a reply of several lines still fits on the single
// data line.
std::string Event(const std::string& type, const nlohmann::json& data) {
  return "event: " + type + "\ndata: " + data.dump() + "\n\n";
}

}  // namespace

AgentsArea::AgentsArea(AIPlatform& platform) {
  AIPlatform* p = &platform;
  // Codex's OpenAI Responses requests, streamed; only a key of the platform's own is served.
  platform.Route("POST", "/v1/responses", [this, p](const AIRequest& r) {
    AIAnswer a;
    if (!p->Keys().ActiveSecret(r.Bearer())) {
      a.status = 401;
      a.body = R"({"error":{"message":"invalid api key","type":"authentication_error"}})";
      return a;
    }
    std::string reply;
    {
      std::lock_guard lock(mu_);
      reply = reply_;
    }
    const nlohmann::json message = {{"type", "message"},
                                    {"role", "assistant"},
                                    {"id", "msg_fake"},
                                    {"content", {{{"type", "output_text"}, {"text", reply}}}}};
    a.contentType = "text/event-stream";
    // Filling chunks makes the platform stream these pieces in order and leave body unused.
    a.chunks = {
        Event("response.created", {{"type", "response.created"}, {"response", {{"id", "resp_fake"}}}}),
        Event("response.output_item.done", {{"type", "response.output_item.done"}, {"item", message}}),
        Event("response.completed",
              {{"type", "response.completed"},
               {"response",
                {{"id", "resp_fake"}, {"usage", {{"input_tokens", 1}, {"output_tokens", 1}, {"total_tokens", 2}}}}}}),
    };
    return a;
  });
  // The trailing star asks for a prefix match, so this handler also gets /v1/messages/count_tokens
  // and tells it apart by path below.
  platform.Route("POST", "/v1/messages*", [this, p](const AIRequest& r) {
    // The key may come in either header; the second is tried when the bearer token is not an
    // active one.
    if (!p->Keys().ActiveSecret(r.Bearer()) && !p->Keys().ActiveSecret(r.Header("x-api-key"))) {
      AIAnswer a;
      a.status = 401;
      a.body = R"({"type":"error","error":{"type":"authentication_error","message":"invalid x-api-key"}})";
      return a;
    }
    // With exceptions turned off, malformed JSON gives a discarded value that is not an object, so
    // such a request still gets the unstreamed answer, with an empty model.
    const nlohmann::json body = nlohmann::json::parse(r.body, nullptr, false);
    AIAnswer a;
    // Placed after the key check, so counting needs a key as well; the count is fixed whatever the
    // body holds.
    if (r.path == "/v1/messages/count_tokens") {
      a.body = R"({"input_tokens":1})";
      return a;
    }
    const std::string model = body.is_object() ? body.value("model", "") : "";
    std::string reply;
    {
      std::lock_guard lock(mu_);
      reply = reply_;
    }
    const nlohmann::json usage = {{"input_tokens", 1}, {"output_tokens", 1}};
    // A missing stream member counts as false and leads to the single JSON body further down.
    if (body.is_object() && body.value("stream", false)) {
      a.contentType = "text/event-stream";
      a.chunks = {
          Event("message_start", {{"type", "message_start"},
                                  {"message",
                                   {{"id", "msg_fake"}, {"type", "message"}, {"role", "assistant"}, {"model", model},
                                    {"content", nlohmann::json::array()}, {"stop_reason", nullptr},
                                    {"stop_sequence", nullptr}, {"usage", usage}}}}),
          Event("content_block_start",
                {{"type", "content_block_start"}, {"index", 0}, {"content_block", {{"type", "text"}, {"text", ""}}}}),
          Event("content_block_delta",
                {{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "text_delta"}, {"text", reply}}}}),
          Event("content_block_stop", {{"type", "content_block_stop"}, {"index", 0}}),
          Event("message_delta", {{"type", "message_delta"},
                                  {"delta", {{"stop_reason", "end_turn"}, {"stop_sequence", nullptr}}},
                                  {"usage", {{"output_tokens", 1}}}}),
          Event("message_stop", {{"type", "message_stop"}}),
      };
      return a;
    }
    a.body = nlohmann::json{{"id", "msg_fake"},
                            {"type", "message"},
                            {"role", "assistant"},
                            {"model", model},
                            {"content", {{{"type", "text"}, {"text", reply}}}},
                            {"stop_reason", "end_turn"},
                            {"stop_sequence", nullptr},
                            {"usage", usage}}
                 .dump();
    return a;
  });
}

void AgentsArea::SetReply(std::string text) {
  std::lock_guard lock(mu_);
  reply_ = std::move(text);
}

}  // namespace fakes
