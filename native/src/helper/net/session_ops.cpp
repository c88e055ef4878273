// The held session and the sign-in doors: seven operations ask the service's session doors
// themselves and keep the session a door answers in the network record; an eighth tells the
// script the session's state. No script ever sees a session id: the doors' answers reach it
// with their "sessionToken" taken out, and the id goes out only in the bearer header.
#include <nlohmann/json.hpp>

#include "helper/net/doors.h"
#include "helper/net/gates.h"
#include "helper/net/http_client.h"
#include "helper/net/net_ops.h"
#include "helper/net/wire.h"
#include "helper/runtime/v8_glue.h"

namespace tg::helper::net_ops {
namespace {

using net::Net;

constexpr std::string_view kSessionHeld =
    "helper: a session is held; sign out before signing in again";
constexpr std::string_view kNoNetwork = "helper: this runtime has no network";

// What a door's answer becomes for the script, or the failure text.
using ReadDoor = std::function<Result<Completion::Build>(Net& net, net::HttpAnswer& answer)>;
// A send or read failure's text as the operation words it.
using WordFailure = std::string (*)(std::string text);

std::string as_sign_in_failure(std::string text) {
  return "sign-in: " + std::move(text);
}

std::string as_logout_failure(std::string text) {
  return "logout: " + std::move(text) +
         "; the session was deleted from this device, and may still be live on the server";
}

// The client words a failed send as fetch does; a door says it had no answer.
std::string door_failure(std::string text) {
  constexpr std::string_view kSendFailed = "fetch failed: ";
  if (text.starts_with(kSendFailed)) return "no answer: " + text.substr(kSendFailed.size());
  return text;
}

// The sign-in gate: a network, and no session held.
std::shared_ptr<Net> sign_in_gate(OpScope& call) {
  auto* held = helper_net(call);
  if (held == nullptr) return nullptr;
  if ((*held)->session.id) {
    call.fail(JsErrorClass::typeError, kSessionHeld);
    return nullptr;
  }
  return *held;
}

std::string text_arg(OpScope& call, int index) {
  return utf8_of(call.isolate(), call.arg(index));
}

std::optional<std::string> optional_text_arg(OpScope& call, int index) {
  if (call.arg(index)->IsNullOrUndefined()) return std::nullopt;
  return text_arg(call, index);
}

bool is_success(std::uint16_t status) {
  return status >= 200 && status <= 299;
}

// {status, body}: the body parsed as JSON, or null when it is not JSON.
Completion::Build auth_answer(std::uint16_t status, std::vector<std::uint8_t> body) {
  auto text = std::make_shared<std::string>(body.begin(), body.end());
  return [status, text](v8::Isolate* isolate, v8::Local<v8::Context> context) {
    auto object = v8::Object::New(isolate);
    settled(object->CreateDataProperty(context, js_text(isolate, "status"),
                                       v8::Integer::NewFromUnsigned(isolate, status)));
    v8::Local<v8::Value> parsed;
    {
      v8::TryCatch not_json(isolate);
      if (!v8::JSON::Parse(context, js_text(isolate, *text)).ToLocal(&parsed)) {
        parsed = v8::Null(isolate);
      }
    }
    settled(object->CreateDataProperty(context, js_text(isolate, "body"), parsed));
    return object.As<v8::Value>();
  };
}

// Takes the session out of a door's answer whatever its status; keeps it from a 2xx answer
// when `may_keep`, and fails with its reason when such a session is unusable.
Result<void> take_door_session(Net& net, net::HttpAnswer& answer, bool may_keep, WordFailure word) {
  auto scanned = net::take_answer_session(answer.headers, answer.body, net::kAnswerBound);
  if (!scanned) return Error{word(std::move(scanned).error())};
  auto& taken = *scanned;
  if (!taken) return {};
  Result<void> outcome;
  if (may_keep && is_success(answer.status)) {
    if (taken->fault) {
      outcome = Error{*taken->fault};
    } else {
      net.keep_session(std::move(*taken->id));
    }
  }
  if (taken->id) net::cleanse(*taken->id);
  return outcome;
}

// The door's answer as the sign-in operations give it: a session kept from a 2xx answer.
Result<Completion::Build> read_door_answer(Net& net, net::HttpAnswer& answer) {
  if (auto taken = take_door_session(net, answer, true, &as_sign_in_failure); !taken) {
    return Error{std::move(taken).error()};
  }
  return auth_answer(answer.status, std::move(answer.body));
}

// Posts `body` to the door at `path` of the API origin with the session headers for `id`, and
// settles `done` with what `read` makes of the answer. `id` and `body` are cleansed once the
// request is formed.
void ask_door(OpScope& call, Completion done, const std::shared_ptr<Net>& net,
              std::string_view path, std::string body, std::optional<std::string> id,
              WordFailure word, ReadDoor read) {
  struct Cleansed {
    std::string& body;
    std::optional<std::string>& id;
    ~Cleansed() {
      net::cleanse(body);
      if (id) net::cleanse(*id);
    }
  } cleansed{body, id};
  if (!net->client) {
    auto client =
        net::make_http_client(call.io(), net->times, net->api.scheme == "https", net->bodies);
    if (!client) return done.reject(JsErrorClass::typeError, word(client.error()));
    net->client = std::move(client).value();
  }
  net::HttpRequest request;
  request.method = "POST";
  request.endpoint = net->api;
  request.target = std::string(path);
  const std::string origin = net::origin_text(net->api);
  request.host_header = origin.substr(net->api.scheme.size() + 3);
  request.headers = {{"content-type", "application/json"}};
  net::add_session_headers(request.headers, id);
  request.has_body = true;
  request.body.assign(body.begin(), body.end());

  auto completion = std::make_shared<Completion>(std::move(done));
  std::weak_ptr<Net> weak_net = net;
  net->client->send(std::move(request), [completion, weak_net, word,
                                         read = std::move(read)](Result<net::HttpAnswer> result) {
    if (!result) {
      return completion->reject(JsErrorClass::typeError, word(door_failure(result.error())));
    }
    net::HttpAnswer answer = std::move(result).value();
    auto held_net = weak_net.lock();
    if (!held_net) {
      net::cleanse(answer.body);
      return completion->reject(JsErrorClass::typeError, std::string(kNoNetwork));
    }
    auto built = read(*held_net, answer);
    net::cleanse(answer.body);
    if (!built) return completion->reject(JsErrorClass::typeError, built.error());
    completion->resolve(std::move(built).value());
  });
}

void sign_in(OpScope& call, Completion done) {
  auto net = sign_in_gate(call);
  if (!net) return;
  std::string body = net::door_body({{"email", text_arg(call, 0)},
                                     {"password", text_arg(call, 1)},
                                     {"challenge", optional_text_arg(call, 2)}});
  ask_door(call, std::move(done), net, net::kLoginDoor, std::move(body), std::nullopt,
           &as_sign_in_failure, &read_door_answer);
}

void second_factor(OpScope& call, Completion done) {
  auto net = sign_in_gate(call);
  if (!net) return;
  std::string body =
      net::door_body({{"challenge", text_arg(call, 0)}, {"code", text_arg(call, 1)}});
  ask_door(call, std::move(done), net, net::kSecondFactorDoor, std::move(body), std::nullopt,
           &as_sign_in_failure, &read_door_answer);
}

void provider_begin(OpScope& call) {
  auto net = sign_in_gate(call);
  if (!net) return;
  auto verifier = net::new_verifier();
  if (!verifier) return call.fail(JsErrorClass::typeError, verifier.error());
  const std::string challenge = net::challenge_of(*verifier);
  net->keep_provider_flow(std::move(verifier).value());
  call.answer(js_text(call.isolate(), challenge));
}

void provider_redeem(OpScope& call, Completion done) {
  auto net = sign_in_gate(call);
  if (!net) return;
  if (!net->provider_flow ||
      !net::flow_is_fresh(net->provider_flow->began, net->now(), net->times.flow)) {
    return call.fail(JsErrorClass::typeError, "sign-in: no Google or Apple sign-in is under way");
  }
  auto sent = std::make_shared<std::string>(net->provider_flow->verifier);
  std::string body =
      net::door_body({{"code", text_arg(call, 0)}, {"verifier", net->provider_flow->verifier}});
  ask_door(call, std::move(done), net, net::kRedeemDoor, std::move(body), std::nullopt,
           &as_sign_in_failure, [sent](Net& held, net::HttpAnswer& answer) {
             // Answered: this verifier is spent, unless a newer begin replaced it meanwhile.
             if (held.provider_flow && held.provider_flow->verifier == *sent) {
               held.clear_provider_flow();
             }
             net::cleanse(*sent);
             return read_door_answer(held, answer);
           });
}

void apple_begin(OpScope& call, Completion done) {
  auto net = sign_in_gate(call);
  if (!net) return;
  ask_door(
      call, std::move(done), net, net::kAppleNonceDoor, "{}", std::nullopt, &as_sign_in_failure,
      [](Net& held, net::HttpAnswer& answer) -> Result<Completion::Build> {
        // A session in a nonce answer is never kept.
        if (auto taken = take_door_session(held, answer, false, &as_sign_in_failure); !taken) {
          return Error{std::move(taken).error()};
        }
        const auto parsed = nlohmann::json::parse(answer.body, nullptr, false);
        const auto text_member = [&](const char* name) -> const std::string* {
          if (!parsed.is_object()) return nullptr;
          auto it = parsed.find(name);
          return it != parsed.end() && it->is_string() ? &it->get_ref<const std::string&>()
                                                       : nullptr;
        };
        const auto* flow = text_member("flow");
        const auto* state = text_member("state");
        const auto* nonce = text_member("nonce");
        if (!is_success(answer.status) || !flow || !state || !nonce) {
          return Error{"sign-in: the door answered " + std::to_string(answer.status) +
                       " to a sign-in's start"};
        }
        held.keep_apple_flow(*flow, *state);
        return Completion::Build([nonce = *nonce](v8::Isolate* isolate, v8::Local<v8::Context>) {
          return js_text(isolate, nonce).As<v8::Value>();
        });
      });
}

void apple_token(OpScope& call, Completion done) {
  auto net = sign_in_gate(call);
  if (!net) return;
  if (!net->apple_flow ||
      !net::flow_is_fresh(net->apple_flow->began, net->now(), net->times.flow)) {
    return call.fail(JsErrorClass::typeError, "sign-in: no Sign in with Apple is under way");
  }
  auto sent = std::make_shared<std::pair<std::string, std::string>>(net->apple_flow->flow,
                                                                    net->apple_flow->state);
  std::string body = net::door_body({{"flow", sent->first},
                                     {"state", sent->second},
                                     {"idToken", text_arg(call, 0)},
                                     {"code", text_arg(call, 1)},
                                     {"name", optional_text_arg(call, 2)}});
  ask_door(call, std::move(done), net, net::kAppleTokenDoor, std::move(body), std::nullopt,
           &as_sign_in_failure, [sent](Net& held, net::HttpAnswer& answer) {
             if (held.apple_flow && held.apple_flow->flow == sent->first &&
                 held.apple_flow->state == sent->second) {
               held.clear_apple_flow();
             }
             net::cleanse(sent->first);
             net::cleanse(sent->second);
             return read_door_answer(held, answer);
           });
}

void sign_out(OpScope& call, Completion done) {
  auto* held = helper_net(call);
  if (held == nullptr) return;
  std::shared_ptr<Net> net = *held;
  // Forgotten here before anything goes out: a failed logout still leaves the device signed out.
  std::optional<std::string> id = net->held_session_id();
  net->forget_session();
  ask_door(call, std::move(done), net, net::kLogoutDoor, "{}", std::move(id), &as_logout_failure,
           [](Net& held_net, net::HttpAnswer& answer) -> Result<Completion::Build> {
             // A logout's answer never gives a session, and never shows one either.
             if (auto taken = take_door_session(held_net, answer, false, &as_logout_failure);
                 !taken) {
               return Error{std::move(taken).error()};
             }
             return auth_answer(answer.status, std::move(answer.body));
           });
}

void session_state(OpScope& call) {
  auto* held = call.state().try_borrow<std::shared_ptr<Net>>();
  v8::Isolate* isolate = call.isolate();
  if (held == nullptr || !*held) return call.answer(v8::Null(isolate));
  const net::HeldSession& session = (*held)->session;
  auto context = call.context();
  auto object = v8::Object::New(isolate);
  settled(object->CreateDataProperty(context, js_text(isolate, "state"),
                                     js_text(isolate, net::session_state_name(session.state))));
  settled(object->CreateDataProperty(context, js_text(isolate, "seq"),
                                     v8::Integer::NewFromUnsigned(isolate, session.seq)));
  if (session.id) {
    if (auto person = net::person_of(*session.id)) {
      settled(object->CreateDataProperty(context, js_text(isolate, "person"),
                                         js_text(isolate, *person)));
    }
  }
  call.answer(object);
}

}  // namespace

std::vector<OpDecl> session_ops() {
  return {
      {"op_helper_sign_in", OpKind::async, false, nullptr, &sign_in},
      {"op_helper_second_factor", OpKind::async, false, nullptr, &second_factor},
      {"op_helper_sign_out", OpKind::async, false, nullptr, &sign_out},
      {"op_helper_provider_begin", OpKind::sync, false, &provider_begin, nullptr},
      {"op_helper_provider_redeem", OpKind::async, false, nullptr, &provider_redeem},
      {"op_helper_apple_begin", OpKind::async, false, nullptr, &apple_begin},
      {"op_helper_apple_token", OpKind::async, false, nullptr, &apple_token},
      {"op_helper_session_state", OpKind::sync, false, &session_state, nullptr},
  };
}

}  // namespace tg::helper::net_ops
