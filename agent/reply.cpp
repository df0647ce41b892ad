#include "agent/reply.h"

#include <algorithm>
#include <cstddef>
#include <exception>
#include <limits>
#include <nlohmann/json.hpp>
#include <utility>

namespace agent {
namespace {

// Compares a reply key with a lower-case ASCII field name under simple Unicode case folding: the
// long s (U+017F) folds to "s" and the Kelvin sign (U+212A) to "k", as letter case demands.
bool keyMatches(std::string_view key, std::string_view field) {
  size_t i = 0;
  for (char want : field) {
    if (i >= key.size()) return false;
    auto c = static_cast<unsigned char>(key[i]);
    if (c < 0x80) {
      if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
      if (c != static_cast<unsigned char>(want)) return false;
      ++i;
    } else if (key.substr(i, 2) == "\xC5\xBF") {
      if (want != 's') return false;
      i += 2;
    } else if (key.substr(i, 3) == "\xE2\x84\xAA") {
      if (want != 'k') return false;
      i += 3;
    } else {
      return false;
    }
  }
  return i == key.size();
}

using Json = nlohmann::json;

// Sees the reply's members in document order; any value of the wrong type for "die" or "sleep"
// stops the parse, which rejects the whole reply.
class ReplySax : public nlohmann::json_sax<Json> {
 public:
  Response response;

  bool null() override { return scalar(Type::kNull); }
  bool boolean(bool) override { return scalar(Type::kOther); }
  bool number_integer(number_integer_t v) override {
    if (depth_ == 1 && pending_ == Field::kSleep) {
      response.Sleep = v;
      pending_ = Field::kNone;
      return true;
    }
    if (depth_ == 1 && pending_ == Field::kBacklog) {
      response.Backlog = v;
      pending_ = Field::kNone;
      return true;
    }
    return scalar(Type::kOther);
  }
  bool number_unsigned(number_unsigned_t v) override {
    constexpr auto kMax = static_cast<number_unsigned_t>(std::numeric_limits<int64_t>::max());
    if (depth_ == 1 && pending_ == Field::kSleep) {
      if (v > kMax) return false;
      response.Sleep = static_cast<int64_t>(v);
      pending_ = Field::kNone;
      return true;
    }
    if (depth_ == 1 && pending_ == Field::kBacklog) {
      response.Backlog = static_cast<int64_t>(std::min(v, kMax));
      pending_ = Field::kNone;
      return true;
    }
    return scalar(Type::kOther);
  }
  bool number_float(number_float_t, const string_t& text) override {
    if (depth_ == 1 && pending_ == Field::kBacklog) {
      // The parser hands integers beyond 64 bits over as floating point; their text tells them
      // from numbers with a fraction or an exponent.
      bool integral = text.find_first_of(".eE") == string_t::npos;
      response.Backlog = !integral               ? 0
                         : text.starts_with('-') ? -1
                                                 : std::numeric_limits<int64_t>::max();
      pending_ = Field::kNone;
      return true;
    }
    return scalar(Type::kOther);
  }
  bool string(string_t& s) override {
    if (depth_ == 1 && pending_ == Field::kDie) {
      response.Die = s;
      pending_ = Field::kNone;
      return true;
    }
    return scalar(Type::kOther);
  }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return open(true); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_array() override { return close(); }
  bool key(string_t& k) override {
    if (depth_ == 1) {
      pending_ = keyMatches(k, "die")       ? Field::kDie
                 : keyMatches(k, "sleep")   ? Field::kSleep
                 : keyMatches(k, "backlog") ? Field::kBacklog
                                            : Field::kNone;
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  enum class Field { kNone, kDie, kSleep, kBacklog };
  enum class Type { kNull, kOther };

  // A scalar at the top level (the reply must be an object) or of the wrong type for its field.
  // A "backlog" of the wrong type only withdraws the offer: the rest of the reply still counts.
  bool scalar(Type type) {
    if (depth_ == 0) return false;
    if (depth_ == 1) {
      bool ok = pending_ == Field::kNone || type == Type::kNull;
      if (pending_ == Field::kBacklog && type != Type::kNull) {
        response.Backlog = 0;
        ok = true;
      }
      pending_ = Field::kNone;
      return ok;
    }
    return true;
  }
  bool open(bool object) {
    if (depth_ == 0 && !object) return false;
    if (depth_ == 1 && pending_ == Field::kBacklog) {
      response.Backlog = 0;
      pending_ = Field::kNone;
    }
    if (depth_ == 1 && pending_ != Field::kNone) return false;
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }

  int depth_ = 0;
  Field pending_ = Field::kNone;
};

}  // namespace

std::optional<Response> DecodeResponse(std::string_view body) {
  // The parser skips a leading byte-order mark, which is not JSON: such a reply is refused like
  // any other text that is not JSON, or a BOM'd end request would stop the agent.
  if (body.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  ReplySax sax;
  bool ok = false;
  try {
    ok = Json::sax_parse(body.begin(), body.end(), &sax, nlohmann::json::input_format_t::json,
                         /*strict=*/true);
  } catch (const std::exception&) {
    ok = false;
  }
  if (!ok) return std::nullopt;
  return std::move(sax.response);
}

}  // namespace agent
