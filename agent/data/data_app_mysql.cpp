#include "agent/data/data_app_mysql.h"

#include <array>
#include <memory>
#include <string>

#include "agent/data/collectors.h"
#include "agent/utils/util_data.h"
#include "common/message.h"

namespace data {
namespace {

constexpr std::array<std::string_view, 4> kDirectNames = {"Max_used_connections", "Slow_queries",
                                                          "Aborted_Connects", "Aborted_Clients"};

constexpr const char* kHost = "127.0.0.1";
constexpr unsigned int kPort = 3306;
// Like the agent's other network requests, so a stuck server cannot hold up the cycle.
constexpr unsigned int kTimeoutSeconds = 5;
constexpr std::string_view kMaxPacketQuery = "SELECT @@max_allowed_packet";
// The connection is not encrypted, so only methods that never send the password itself are
// allowed: whatever holds the port could otherwise ask for it in clear (mysql_clear_password, or
// dialog's PAM prompts).
constexpr const char* kAllowedAuth =
    "mysql_native_password,caching_sha2_password,sha256_password,client_ed25519";

struct ConnectionCloser {
  decltype(&::mysql_close) close;
  void operator()(MYSQL* m) const { close(m); }
};
struct ResultCloser {
  decltype(&::mysql_free_result) free;
  void operator()(MYSQL_RES* r) const { free(r); }
};
using ConnectionPtr = std::unique_ptr<MYSQL, ConnectionCloser>;
using ResultPtr = std::unique_ptr<MYSQL_RES, ResultCloser>;

// A handle with the settings of every connection, or null when the client rejects one of them.
ConnectionPtr newConnection(const MysqlApi& api) {
  ConnectionPtr conn(api.mysql_init(nullptr), ConnectionCloser{api.mysql_close});
  if (!conn) return conn;
  MYSQL* m = conn.get();
  const unsigned int protocol = MYSQL_PROTOCOL_TCP;
  const unsigned int timeout = kTimeoutSeconds;
  const my_bool off = 0;
  const unsigned int noLocalFiles = 0;
  // TLS stays off unless asked for; saying so keeps it off should the client's default change.
  // LOAD DATA LOCAL is refused: these queries never need it, and a server must not read our files.
  if (api.mysql_options(m, MYSQL_OPT_PROTOCOL, &protocol) != 0 ||
      api.mysql_options(m, MYSQL_OPT_CONNECT_TIMEOUT, &timeout) != 0 ||
      api.mysql_options(m, MYSQL_OPT_READ_TIMEOUT, &timeout) != 0 ||
      api.mysql_options(m, MYSQL_OPT_WRITE_TIMEOUT, &timeout) != 0 ||
      api.mysql_options(m, MYSQL_OPT_SSL_ENFORCE, &off) != 0 ||
      api.mysql_options(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &off) != 0 ||
      api.mysql_options(m, MYSQL_OPT_LOCAL_INFILE, &noLocalFiles) != 0 ||
      api.mysql_options(m, MARIADB_OPT_RESTRICTED_AUTH, kAllowedAuth) != 0) {
    conn.reset();
  }
  return conn;
}

struct QueryResult {
  bool ok = false;
  ResultPtr rows;     // null for a statement without a result set
  std::string error;  // the client's text when !ok
};

// One connection, logged in by its first query, as a client that opens connections lazily would.
class Session {
 public:
  Session(const MysqlApi& api, MYSQL* m, std::string user, std::string password)
      : api_(api), m_(m), user_(std::move(user)), password_(std::move(password)) {}

  QueryResult Query(std::string_view query) {
    QueryResult r = newResult();
    if (!connect()) {
      r.error = connectError_;
      return r;
    }
    run(query, &r);
    return r;
  }

 private:
  // Logs in once; a failed login fails every query of the session with the same text.
  bool connect() {
    if (tried_) return connectError_.empty();
    tried_ = true;
    if (api_.mysql_real_connect(m_, kHost, user_.c_str(), password_.c_str(), nullptr, kPort,
                                nullptr, 0) == nullptr) {
      connectError_ = api_.mysql_error(m_);
      return false;
    }
    // No packet limit is preset: learn the server's and keep to it for what we send.
    QueryResult r = newResult();
    run(kMaxPacketQuery, &r);
    if (!r.ok) {
      connectError_ = r.error;
      return false;
    }
    MYSQL_ROW row = r.rows ? api_.mysql_fetch_row(r.rows.get()) : nullptr;
    uint64_t limit = 0;
    if (row == nullptr || api_.mysql_num_fields(r.rows.get()) != 1 || row[0] == nullptr ||
        !utils::ParseUint64(row[0], &limit) || limit == 0) {
      connectError_ = "cannot read the server's max_allowed_packet";
      return false;
    }
    maxPacket_ = limit;
    return true;
  }

  void run(std::string_view query, QueryResult* r) {
    // The command byte travels in the same packet as the text.
    if (maxPacket_ != 0 && query.size() + 1 > maxPacket_) {
      r->error = "packet for query is too large (" + std::to_string(query.size() + 1) + " > " +
                 std::to_string(maxPacket_) + " bytes); raise max_allowed_packet on the server";
      return;
    }
    if (api_.mysql_real_query(m_, query.data(), query.size()) != 0) {
      r->error = api_.mysql_error(m_);
      return;
    }
    r->rows.reset(api_.mysql_store_result(m_));
    if (!r->rows && api_.mysql_errno(m_) != 0) {
      r->error = api_.mysql_error(m_);
      return;
    }
    r->ok = true;
  }

  QueryResult newResult() const {
    return QueryResult{false, ResultPtr(nullptr, ResultCloser{api_.mysql_free_result}), {}};
  }

  const MysqlApi& api_;
  MYSQL* m_;
  std::string user_;
  std::string password_;
  bool tried_ = false;
  std::string connectError_;
  uint64_t maxPacket_ = 0;
};

// The row's two columns, or false when it has another shape or a NULL.
bool readPair(const MysqlApi& api, MYSQL_RES* res, MYSQL_ROW row, std::string_view* name,
              std::string_view* value) {
  if (api.mysql_num_fields(res) != 2 || row[0] == nullptr || row[1] == nullptr) return false;
  const unsigned long* lengths = api.mysql_fetch_lengths(res);
  if (lengths == nullptr) return false;
  *name = std::string_view(row[0], lengths[0]);
  *value = std::string_view(row[1], lengths[1]);
  return true;
}

}  // namespace

uint64_t ParseMysqlStatusValue(std::string_view value) { return utils::ParseUintField(value); }

void StoreMysqlStatusRow(std::string_view name, std::string_view value, common::DataAppMysql* out) {
  bool direct = false;
  for (std::string_view d : kDirectNames) {
    if (name == d) {
      direct = true;
      break;
    }
  }
  auto& map = direct ? out->Instant : out->Cumulative;
  map.insert_or_assign(std::string(name), ParseMysqlStatusValue(value));
}

common::Error CollectMysql(MysqlLibrary& library, const common::Config& config,
                           common::Data& data) {
  // Debian's own service runs the server as mariadbd, so that name opens the gate as well.
  if (!data.HasProcess("mysqld") && !data.HasProcess("mysqld.bin") &&
      !data.HasProcess("mariadbd")) {
    return {};
  }
  if (!config.GetBoolean("mysql_enabled", false)) return {};

  // Created before anything can fail, so every failure still leaves the section in the sample.
  data.AppMysql = std::make_unique<common::DataAppMysql>();
  common::DataAppMysql* out = data.AppMysql.get();

  std::string user = config.Get("mysql_username");
  std::string password = config.Get("mysql_password");
  if (user.empty() || password.empty()) {
    common::PrintMessage(
        "Please set MySQL username and password in /etc/sorvane.conf or disable with "
        "mysql_enabled: no\n");
    return {};
  }

  // Loaded only now, so that a host without MySQL never maps the client or what it needs.
  common::Error loadError;
  const MysqlApi* api = library.Get(&loadError);
  if (api == nullptr) {
    if (library.FirstReport()) {
      common::Printf("Cannot load the MySQL client library: {}\n", loadError.text());
    }
    return {};
  }

  ConnectionPtr conn = newConnection(*api);
  if (!conn) return {};
  Session session(*api, conn.get(), std::move(user), std::move(password));

  QueryResult rows1 = session.Query(kMysqlStatusQuery);
  if (!rows1.ok) {
    common::Printf("Error executing query for rows1: {}\n", rows1.error);
  } else if (rows1.rows) {
    while (MYSQL_ROW row = api->mysql_fetch_row(rows1.rows.get())) {
      std::string_view name, value;
      if (readPair(*api, rows1.rows.get(), row, &name, &value)) {
        StoreMysqlStatusRow(name, value, out);
      }
    }
  }

  QueryResult rows2 = session.Query(kMysqlVersionQuery);
  if (!rows2.ok) {
    common::Printf("Error executing query for rows2: {}\n", rows2.error);
  } else if (rows2.rows) {
    std::string_view name, value;
    MYSQL_ROW row = api->mysql_fetch_row(rows2.rows.get());
    if (row != nullptr && readPair(*api, rows2.rows.get(), row, &name, &value) && !value.empty()) {
      out->Version = std::string(value);
    }
  }

  rows2.rows.reset();
  rows1.rows.reset();
  conn.reset();
  return {};
}

common::Error GetDataAppMysql(agent::HttpClient& /*client*/, const common::Config& config,
                              common::Data& data) {
  static MysqlLibrary library(kMysqlLibrary);
  return CollectMysql(library, config, data);
}

}  // namespace data
