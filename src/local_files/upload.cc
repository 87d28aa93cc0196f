/*
 * Sends one file of an attached folder as the body of an HTTP POST, once approvals::ensure has
 * allowed the destination. upload_file and upload_to_source read the address first, get a
 * CheckedFile from checked_file, which checks access, asks and checks again, and pass both to
 * send. That takes one of the process-wide permits and runs post_once on a thread of its own until
 * it succeeds, fails for good or uses up its attempts. Size, modification time and, if given,
 * checksum are compared while the body is read, so a change they show makes the attempt fail.
 */
#include "local_files/upload.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <deque>
#include <filesystem>
#include <random>
#include <stop_token>
#include <thread>
#include <vector>

#include "local_files/access.h"
#include "local_files/approvals.h"
#include "local_files/local_files.h"
#include "platform/curl_library.h"
#include "platform/curl_sockets.h"
#include "platform/fd.h"
#include "platform/oneshot.h"
#include "util/crc32c.h"
#include "util/log.h"
#include "util/percent.h"
#include "util/text.h"
#include "util/thread_annotations.h"
#include "util/url.h"

// g++ 12 takes the frames of some of the coroutines below as freed by an operator delete that does not
// match their operator new; the runtime's frames pair their own new and delete, so the report is false.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace local_files::upload {
namespace {

using folder_store::os_error_text;
using platform::Fd;
using platform::Task;

// Runs the global initialisation of libcurl once for the process; tasks that arrive together wait
// in call_once until it is done. send calls it after the library is loaded and before it makes a
// handle.
void curl_ready() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// ---- the six permits -----------------------------------------------------------------------------------

// A counting semaphore for tasks: a permit is handed straight to the longest waiter, so uploads start in
// the order in which they asked.
class Permits {
 public:
  explicit Permits(unsigned count) : free_(count) {}

  // One held place, given back by the destructor. Moving leaves the source without an owner, so
  // however often a permit is passed on, it is released once.
  class Permit {
   public:
    explicit Permit(Permits* owner) : owner_(owner) {}
    Permit(Permit&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Permit& operator=(Permit&&) = delete;
    ~Permit() {
      if (owner_) owner_->release();
    }

   private:
    Permits* owner_;
  };

  // Takes a free place at once or joins the queue and waits for its turn. A waiter does not lower
  // free_ when it wakes, since release hands its place over without raising the count. The wait
  // comes after the lock is gone, as a task suspended with the mutex held would block the others.
  Task<Permit> acquire() {
    std::optional<platform::OneShot<bool>::Receiver> turn;
    {
      util::Lock lock(mutex_);
      if (free_ > 0 && waiting_.empty()) {
        --free_;
      } else {
        auto [sender, receiver] = platform::OneShot<bool>::make();
        waiting_.push_back(std::move(sender));
        turn.emplace(std::move(receiver));
      }
    }
    if (turn) co_await turn->recv();
    co_return Permit(this);
  }

 private:
  // With waiters present free_ stays as it is: if all places are taken and two tasks wait, the
  // first gets this place and the count stays 0. The sender is moved out under the lock but used
  // after it, so the woken task can take the mutex itself.
  void release() {
    std::optional<platform::OneShot<bool>::Sender> next;
    {
      util::Lock lock(mutex_);
      if (waiting_.empty()) {
        ++free_;
      } else {
        next.emplace(std::move(waiting_.front()));
        waiting_.pop_front();
      }
    }
    if (next) next->send(true);
  }

  util::Mutex mutex_;
  unsigned free_ GUARDED_BY(mutex_);
  std::deque<platform::OneShot<bool>::Sender> waiting_ GUARDED_BY(mutex_);
};

Permits& in_flight() {
  static Permits permits(kInFlight);
  return permits;
}

// ---- libcurl handles -----------------------------------------------------------------------------------

struct EasyRelease {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};

struct ListRelease {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, ListRelease>;

// ---- one attempt ---------------------------------------------------------------------------------------

bool header_safe(std::string_view value) {
  // A carriage return or line feed would end the header line early, and a zero byte would cut the
  // C string given to curl. The length 3 is spelled out because the literal would otherwise end at
  // its zero.
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

constexpr std::string_view kChanged = "the file changed while it was being sent";

// The body as curl pulls it: exactly the declared size, and a file that grows, shrinks or changes under
// way aborts the request before its last byte leaves, so the size and checksum announced never lie.
struct Body {
  int fd;
  std::uint64_t declared;
  std::optional<std::uint32_t> expected_crc;
  struct stat at_open;
  std::uint64_t sent = 0;
  util::Crc32c crc;
  // Stays empty while the body is good. curl reports an abort only as a code, so the sentence for
  // the user is kept here.
  std::string failure;

  // Goes on after short reads and interruptions until the wanted bytes are there. Fewer come back
  // at the end of the file and on a read error alike; the caller sees only the number.
  std::size_t read_exactly(char* into, std::size_t want) {
    std::size_t have = 0;
    while (have < want) {
      ssize_t n = ::read(fd, into + have, want - have);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      have += static_cast<std::size_t>(n);
    }
    return have;
  }

  // Called once the declared number of bytes has been read. It tries for one byte more, which
  // finds a file that grew: with 10 declared and 12 present, the eleventh is read and the upload
  // fails. Then it compares size and time with at_open, and last the checksum, which can show
  // changed content even where size and time agree.
  bool unchanged_at_end() {
    char extra;
    if (read_exactly(&extra, 1) != 0) {
      failure = std::string(kChanged) + ": it grew beyond the " + std::to_string(declared) + " bytes declared";
      return false;
    }
    struct stat now;
    if (::fstat(fd, &now) != 0 || now.st_size != at_open.st_size || now.st_mtim.tv_sec != at_open.st_mtim.tv_sec ||
        now.st_mtim.tv_nsec != at_open.st_mtim.tv_nsec) {
      failure = std::string(kChanged);
      return false;
    }
    if (expected_crc && crc.value() != *expected_crc) {
      failure = std::string(kChanged) + ": its content no longer matches the declared checksum";
      return false;
    }
    return true;
  }

  // Fills curl's buffer with at most kBodyChunk bytes and never more than are still owed. Coming
  // up short means that the file shrank or could not be read. A return of 0 tells curl that the
  // body is complete, so an abort has a value of its own.
  static std::size_t pull(char* buffer, std::size_t size, std::size_t count, void* user) {
    auto& body = *static_cast<Body*>(user);
    auto want =
        static_cast<std::size_t>(std::min<std::uint64_t>({size * count, kBodyChunk, body.declared - body.sent}));
    if (want == 0) return 0;
    auto got = body.read_exactly(buffer, want);
    if (got < want) {
      body.failure = std::string(kChanged) + ": it ended after " + std::to_string(body.sent + got) + " of the " +
                     std::to_string(body.declared) + " bytes declared";
      return CURL_READFUNC_ABORT;
    }
    body.crc.update(std::string_view(buffer, got));
    body.sent += got;
    // The last piece is checked before curl gets it. If the check fails, the server has received
    // fewer bytes than the announced length and cannot take the body for complete.
    if (body.sent == body.declared && !body.unchanged_at_end()) return CURL_READFUNC_ABORT;
    return got;
  }
};

// Up to this many bytes of a refusal are kept: enough for 300 characters of any kind.
constexpr std::size_t kKeptReplyBytes = 300 * 4;

struct Reply {
  CURL* curl;
  std::string body;
  bool stopped = false;  // we ended the transfer on purpose once we had what we need

  // Returning less than was offered makes curl stop with a write error; stopped marks that as
  // wanted, so that post_once goes on to the status. Past the limit the rest is dropped but
  // reported as taken: with 1000 bytes kept and 500 offered, 200 are added and 500 returned, and
  // the next call ends the transfer.
  static std::size_t push(char* data, std::size_t size, std::size_t count, void* user) {
    auto& reply = *static_cast<Reply*>(user);
    long status = 0;
    curl_easy_getinfo(reply.curl, CURLINFO_RESPONSE_CODE, &status);
    // An accepted upload's answer is not read.
    if ((status >= 200 && status < 300) || reply.body.size() >= kKeptReplyBytes) {
      reply.stopped = true;
      return 0;
    }
    reply.body.append(data, std::min(size * count, kKeptReplyBytes - reply.body.size()));
    return size * count;
  }
};

// A value other than 0 makes curl end the transfer with CURLE_ABORTED_BY_CALLBACK, which
// kind_of_transfer turns into cancelled. The user pointer is the stop token of the attempt's
// thread.
int stop_when_asked(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<std::stop_token*>(user)->stop_requested() ? 1 : 0;
}

// Counts characters by their first bytes and cuts before the one that is too many, so none is
// split. For aéb and a count of 2, b at byte 3 is the third, and the result is the first three
// bytes. The bytes are made valid first, as the kept reply may end inside a character.
std::string first_characters(const std::string& bytes, std::size_t count) {
  auto text = util::to_valid_utf8(bytes);
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (seen++ == count) return text.substr(0, i);
  }
  return text;
}

struct Attempt {
  util::Expected<std::uint16_t> outcome;
  bool retry = false;
};

Attempt failed(util::Error failure, bool retry = false) { return Attempt{std::unexpected(std::move(failure)), retry}; }

// A server out of reach and a lack of memory become unavailable; a time limit or a stop becomes
// cancelled. An abort by Body does not get this far, because post_once answers body.failure first.
util::ErrorKind kind_of_transfer(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_OUT_OF_MEMORY: return util::ErrorKind::unavailable;
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_ABORTED_BY_CALLBACK: return util::ErrorKind::cancelled;
    default: return util::ErrorKind::io;
  }
}

// What the server's refusal means for the caller: its key or rights, a missing place, a body too large, a
// request it could not take, a service that is down for now.
util::ErrorKind kind_of_status(long status) {
  switch (status) {
    case 401:
    case 403: return util::ErrorKind::denied;
    case 404:
    case 410: return util::ErrorKind::not_found;
    case 413: return util::ErrorKind::too_large;
    case 429:
    case 502:
    case 503:
    case 504: return util::ErrorKind::unavailable;
    // Other refusals from 400 to 499, such as 422, are blamed on the request. What remains is io:
    // a 500, and also a redirect such as 302, since redirects are not followed.
    default: return status >= 400 && status < 500 ? util::ErrorKind::invalid_argument : util::ErrorKind::io;
  }
}

struct Request {
  std::string url;
  CheckedFile file;
  std::string mime;
  std::optional<std::string> token;
  std::optional<std::uint32_t> expected_crc;
  std::chrono::milliseconds limit;
};

// One complete try. It opens the file anew, so a repeated attempt reads from the first byte and
// compares with a fresh at_open. The file and the header values are checked before any connection
// is made. What curl gets pointers to, body, reply, headers and stop, lives in this frame until
// curl_easy_perform returns.
Attempt post_once(CURL* curl, const Request& request, std::stop_token stop) {
  const auto& file = request.file;
  auto fd = file.open();
  if (!fd) return failed(fd.error());
  Body body{fd->get(), file.size, request.expected_crc, {}, 0, {}, {}};
  if (::fstat(fd->get(), &body.at_open) != 0) return failed(util::Error::from_errno(errno, "cannot read: "));
  if (static_cast<std::uint64_t>(body.at_open.st_size) != file.size) {
    return failed({util::ErrorKind::io, "upload request failed: the file changed since it was checked: it holds " +
                                            std::to_string(body.at_open.st_size) + " bytes, not " +
                                            std::to_string(file.size)});
  }
  if (!header_safe(request.mime)) {
    return failed(
        {util::ErrorKind::invalid_argument, "upload request failed: the content type is not a valid header value"});
  }
  if (request.token && !header_safe(*request.token)) {
    return failed({util::ErrorKind::invalid_argument, "upload request failed: the token is not a valid header value"});
  }

  curl_slist* raw = nullptr;
  // "Name;" sends the header with an empty value, where "Name:" would leave it out.
  raw = curl_slist_append(raw, request.mime.empty() ? "Content-Type;" : ("Content-Type: " + request.mime).c_str());
  if (request.token) raw = curl_slist_append(raw, ("Authorization: Bearer " + *request.token).c_str());
  raw = curl_slist_append(raw, "Expect:");  // the body follows at once, without a 100 Continue round trip
  HeaderList headers(raw);
  if (!headers) return failed({util::ErrorKind::unavailable, "cannot build http client: out of memory"});

  Reply reply{curl, {}, false};
  // The handle is used again by the next attempt. Resetting clears the options left by the last
  // one, whose pointers led into a frame that is gone, but keeps open connections. It has to come
  // before the other settings, which it would wipe out.
  curl_easy_reset(curl);
  platform::close_curl_sockets_on_exec(curl);
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect is not followed, so the file and the token go only to the address whose destination
  // was approved.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.limit.count()));
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(file.size));
  curl_easy_setopt(curl, CURLOPT_READFUNCTION, &Body::pull);
  curl_easy_setopt(curl, CURLOPT_READDATA, &body);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Reply::push);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
  // Progress calls are off by default; without this line stop_when_asked would not be called and a
  // stop would go unnoticed.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &stop_when_asked);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &stop);
  auto code = curl_easy_perform(curl);

  // Comes before the look at curl's code: an abort by Body reaches curl as
  // CURLE_ABORTED_BY_CALLBACK, which would otherwise be reported as cancelled, without the real
  // reason.
  if (!body.failure.empty()) return failed({util::ErrorKind::io, "upload request failed: " + body.failure});
  if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && reply.stopped)) {
    // Without a connection no byte of the file has left, so a second attempt cannot deliver it
    // twice. Time limits and broken transfers are not tried again; by then the server may already
    // have acted.
    bool connect =
        code == CURLE_COULDNT_CONNECT || code == CURLE_COULDNT_RESOLVE_HOST || code == CURLE_COULDNT_RESOLVE_PROXY;
    return failed({kind_of_transfer(code), std::string("upload request failed: ") + curl_easy_strerror(code)}, connect);
  }
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  if (status >= 200 && status < 300) return Attempt{static_cast<std::uint16_t>(status), false};
  auto unsigned_status = static_cast<unsigned>(status);
  // Of the refusals only 502, 503 and 504 are tried again; 429 is reported as unavailable too, but
  // ends the upload.
  return failed({kind_of_status(status), "upload rejected: HTTP " + std::to_string(status) + " " +
                                             std::string(reason_phrase(unsigned_status)) + ": " +
                                             first_characters(reply.body, 300)},
                status == 502 || status == 503 || status == 504);
}

// Runs one attempt on a thread of its own: an attempt may take up to its time limit, and six of them
// must not hold the blocking pool that file work shares. A task that goes away stops the transfer.
// The thread owns what it uses, so that it may finish after the task.
Task<Attempt> attempt_on_own_thread(std::shared_ptr<CURL> curl, Request request) {
  auto [sender, receiver] = platform::OneShot<Attempt>::make();
  // The thread shares the curl handle and owns request and sender. If this task is destroyed while
  // it waits, the destructor of jthread requests a stop, which reaches curl through
  // stop_when_asked, and then joins the thread.
  std::jthread worker([curl, request = std::move(request), sender = std::move(sender)](std::stop_token stop) mutable {
    sender.send(post_once(curl.get(), request, stop));
  });
  auto got = co_await receiver.recv();
  if (auto* attempt = std::get_if<Attempt>(&got)) co_return std::move(*attempt);
  co_return failed({util::ErrorKind::unavailable, "upload request failed: the attempt ended without an answer"});
}

// The four bytes go out with the highest first, as eight characters with padding: 1 becomes
// AAAAAQ==. EVP_EncodeBlock adds a closing zero byte, hence room for nine.
std::string base64_be32(std::uint32_t value) {
  std::array<unsigned char, 4> bytes{static_cast<unsigned char>(value >> 24), static_cast<unsigned char>(value >> 16),
                                     static_cast<unsigned char>(value >> 8), static_cast<unsigned char>(value)};
  std::array<unsigned char, 9> out{};
  EVP_EncodeBlock(out.data(), bytes.data(), 4);
  return std::string(reinterpret_cast<const char*>(out.data()), 8);
}

// The way back from base64_be32, whose eight characters it relies on. EVP_DecodeBlock writes six
// bytes for them, counting the padding as zeros, so the buffer holds six and the last two are
// ignored.
std::uint32_t crc_from_base64(const std::string& text) {
  std::array<unsigned char, 6> bytes{};
  EVP_DecodeBlock(bytes.data(), reinterpret_cast<const unsigned char*>(text.data()), 8);
  return static_cast<std::uint32_t>(bytes[0]) << 24 | bytes[1] << 16 | bytes[2] << 8 | bytes[3];
}

std::string canonical_or_same(const std::string& path) {
  std::error_code error;
  auto canonical = std::filesystem::canonical(path, error);
  return error ? path : canonical.string();
}

// True for the name localhost, for every IPv4 address whose first byte is 127 and for the IPv6
// loopback address, with or without brackets. No name is looked up, so another name that leads to
// this computer counts as remote.
bool is_loopback_host(std::string host) {
  if (host == "localhost") return true;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return ::inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

}  // namespace

// ---- the address ---------------------------------------------------------------------------------------

Target::Target(util::Url url) : url_(std::move(url)) {}
Target::Target(Target&&) noexcept = default;
Target& Target::operator=(Target&&) noexcept = default;
Target::~Target() = default;

std::string Target::text() const { return url_.href; }
std::string Target::scheme() const { return url_.scheme; }
std::string Target::host() const { return url_.host; }
bool Target::loopback() const { return is_loopback_host(host()); }

// Host names are compared as the address carries them, in lower-case ASCII, so one place has one spelling
// and a look-alike name shows as the different name it is.
std::string Target::destination() const {
  auto origin = util::origin_of(url_);
  if (!origin) return url_.scheme + "://" + url_.host;
  return origin->scheme + "://" + origin->host + ":" + std::to_string(origin->port);
}

// The address is written out again by the same rules it was read by, so what is sent is what a browser
// would send; an http or https address always has a host and a path that begins with "/".
util::Expected<void> Target::replace_text(const std::string& text, const char* failure) {
  auto parsed = util::parse_url(text);
  if (!parsed) return util::fail(util::ErrorKind::invalid_argument, failure);
  url_ = std::move(*parsed);
  return {};
}

// Where the path ends in the written address: the query and the fragment follow it.
std::size_t Target::path_end() const {
  // Query and fragment are stored without their ? and #, hence the 1 added to each. For a path /a
  // followed by ?x=1#f, 4 and 2 characters are taken off the end, which leads to just after /a.
  return url_.href.size() - (url_.query ? url_.query->size() + 1 : 0) - (url_.fragment ? url_.fragment->size() + 1 : 0);
}

// Adds the pieces of the relative path and keeps the query and fragment behind them. Each piece is
// encoded by itself, so the slashes between them stay separators: /in/ and "a b/c.txt" give
// /in/a%20b/c.txt. The slash at the end of the old path is taken off first, as every piece brings
// its own.
util::Expected<void> Target::append_path(std::string_view relative) {
  auto end = path_end();
  auto begin = end - url_.path.size();
  std::string path = url_.path;
  if (path.ends_with('/')) path.pop_back();
  std::size_t start = 0;
  while (start <= relative.size()) {
    auto slash = relative.find('/', start);
    auto piece = relative.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    path += "/" + encode_segment(piece);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return replace_text(url_.href.substr(0, begin) + path + url_.href.substr(end), "source url cannot take a file path");
}

// An existing query is kept and the pair joined to it with &, so x=1 becomes x=1&declared_size=5;
// an empty query needs no &. The fragment is put back last, since anything written after its #
// would belong to it.
util::Expected<void> Target::append_query(std::string_view name, std::string_view value) {
  auto pair = util::form_encode(name) + "=" + util::form_encode(value);
  auto query = url_.query ? *url_.query + (url_.query->empty() ? "" : "&") + pair : pair;
  auto address = url_.href.substr(0, path_end()) + "?" + query;
  if (url_.fragment) address += "#" + *url_.fragment;
  return replace_text(address, "upload url is not a valid URL");
}

util::Expected<Target> parse_target(std::string_view address) {
  auto url = util::parse_url(address);
  if (!url) return util::fail(util::ErrorKind::invalid_argument, "upload url is not a valid URL");
  if (url->scheme != "http" && url->scheme != "https") {
    return util::fail(util::ErrorKind::invalid_argument, "upload url must be http or https");
  }
  return Target(std::move(*url));
}

// ---- small pieces --------------------------------------------------------------------------------------

nlohmann::ordered_json UploadResult::to_json() const {
  nlohmann::ordered_json j;
  j["path"] = path;
  j["bytes_sent"] = bytes_sent;
  j["status"] = status;
  if (stored_as) j["stored_as"] = *stored_as;
  return j;
}

// Finds the path of the file below the folder: /docs/q1/a.txt in /docs gives q1/a.txt. Components
// are compared, not characters, so /docs2/a.txt does not count as inside /docs. A file outside, or
// one equal to the folder, gives its last name alone, and a path without a usable last name gives
// an empty string.
std::string stored_path(std::string_view file, std::string_view folder) {
  auto components = [](std::string_view path) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (start <= path.size()) {
      auto slash = path.find('/', start);
      auto piece = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
      if (!piece.empty() && piece != ".") out.push_back(piece);
      if (slash == std::string_view::npos) break;
      start = slash + 1;
    }
    return out;
  };
  auto in_file = components(file);
  auto in_folder = components(folder);
  bool inside = file.starts_with('/') == folder.starts_with('/') && in_file.size() >= in_folder.size() &&
                std::equal(in_folder.begin(), in_folder.end(), in_file.begin());
  if (inside) {
    std::string joined;
    for (auto it = in_file.begin() + static_cast<std::ptrdiff_t>(in_folder.size()); it != in_file.end(); ++it) {
      // A .. in the address would be resolved when append_path has it read again, and would climb
      // out of the target's path.
      if (*it == "..") continue;
      if (!joined.empty()) joined += '/';
      joined += util::to_valid_utf8(*it);
    }
    if (!joined.empty()) return joined;
  }
  if (in_file.empty() || in_file.back() == "..") return {};
  return util::to_valid_utf8(in_file.back());
}

// Encodes what would end or alter a path segment, along with control characters and every byte
// beyond ASCII. The percent sign is among them, so a file name that contains %20 is sent as %2520
// and decodes to the same name.
std::string encode_segment(std::string_view piece) {
  static constexpr std::string_view kEncoded = " \"#%/<>?`{}\\";
  return util::percent_encode(piece, [](unsigned char c) {
    return c < 0x20 || c >= 0x7F || kEncoded.find(static_cast<char>(c)) != std::string_view::npos;
  });
}

std::string_view reason_phrase(unsigned status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "<unknown status code>";
  }
}

// The wait doubles from attempt to attempt up to the cap, and a random part comes on top, which
// spreads out uploads that failed together. With a unit of 100 ms and a cap of 1000, attempts 1 to
// 5 wait 100, 200, 400, 800 and 1000 ms before the jitter, which may lead past the cap.
std::chrono::milliseconds backoff(int attempt, const Timing& timing) {
  // Keeps the shift within 0 to 16 places, so a high attempt number cannot shift out of range.
  int shift = std::clamp(attempt - 1, 0, 16);
  auto wait = std::min<std::int64_t>(timing.backoff_unit.count() << shift, timing.backoff_cap.count());
  thread_local std::mt19937_64 generator = [] {
    std::array<std::uint64_t, 4> seed{};
    if (RAND_bytes(reinterpret_cast<unsigned char*>(seed.data()), sizeof seed) != 1) seed[0] = std::random_device{}();
    std::seed_seq sequence(seed.begin(), seed.end());
    return std::mt19937_64(sequence);
  }();
  std::int64_t jitter = 0;
  // The range ends at jitter - 1, which would lie below its start if there were no jitter.
  if (timing.jitter.count() > 0) {
    jitter = std::uniform_int_distribution<std::int64_t>(0, timing.jitter.count() - 1)(generator);
  }
  return std::chrono::milliseconds(wait + jitter);
}

// Reads from position 0 to the end with pread, so it neither depends on nor changes where the
// descriptor stands. The result is in the base64 form that goes into the query.
util::Expected<std::string> crc32c_of(int fd) {
  std::vector<char> buffer(kChecksumBuffer);
  util::Crc32c crc;
  for (off_t at = 0;;) {
    ssize_t n = ::pread(fd, buffer.data(), buffer.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(util::Error::from_errno(errno, "cannot read: "));
    if (n == 0) break;
    crc.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    at += n;
  }
  return base64_be32(crc.value());
}

// The path is opened through the access that was checked, first as a mere reference to the place,
// and the file is then opened from that descriptor, so a name that changes in between does not
// lead elsewhere. Each call gives a new descriptor.
util::Expected<Fd> CheckedFile::open() const {
  auto place = access->open(O_PATH);
  if (!place) return std::unexpected(folder_store::open_failure("cannot read: ", place.error(), path));
  return local_files::open_regular_file(place->get());
}

// ---- the steps of a command ----------------------------------------------------------------------------

namespace {

// The size of the regular file that the checked path names now, read through the folder's descriptor.
util::Expected<std::uint64_t> checked_size(const folder_store::Access& access, std::string_view path) {
  // O_PATH refers to the file without opening it for reading, so a pipe or a device can be told
  // from a regular file without waiting on it or setting it off.
  auto place = access.open(O_PATH);
  if (!place) return std::unexpected(folder_store::open_failure("cannot stat: ", place.error(), path));
  struct stat info;
  if (::fstat(place->get(), &info) != 0) return std::unexpected(util::Error::from_errno(errno, "cannot stat: "));
  if (!S_ISREG(info.st_mode)) return util::fail(util::ErrorKind::invalid_argument, "path is not a file");
  auto size = static_cast<std::uint64_t>(info.st_size);
  if (size > kLargestUpload) {
    return util::fail(util::ErrorKind::too_large, "file is " + std::to_string(size / 1'048'576) +
                                                      " MB; the upload limit is " +
                                                      std::to_string(kLargestUpload / 1'048'576) + " MB");
  }
  return size;
}

struct SizedAccess {
  folder_store::Access access;
  std::uint64_t size;
};

// The access check and the file's size; with `asked`, the check again for the folder that was asked about.
util::Expected<SizedAccess> sized_access(folder_store::FolderStore& store, const std::string& scope,
                                         const std::string& path,
                                         const std::optional<folder_store::AttachedFolder>& asked) {
  auto access = asked ? folder_store::validate_again(store, scope, path, *asked)
                      : folder_store::validate_access(store, scope, path);
  if (!access) return std::unexpected(access.error());
  auto size = checked_size(*access, path);
  if (!size) return std::unexpected(size.error());
  return SizedAccess{std::move(*access), *size};
}

}  // namespace

// The checks and the file's size run on the blocking pool; the question to the user is awaited here.
Task<util::Expected<CheckedFile>> checked_file(const local_files::Services& services, std::string scope,
                                               std::string path, std::string destination) {
  // services is a reference used across the waits, so it has to outlive the task. A store that
  // failed to open ends the command here with its own error.
  auto store = services.store;
  if (!store) co_return std::unexpected(store.error());
  auto& runtime = services.shell.runtime();
  auto check = [store = *store, scope, path] { return sized_access(*store, scope, path, std::nullopt); };
  auto first = co_await runtime.run_blocking(std::move(check));
  if (!first) co_return std::unexpected(first.error());
  auto name = folder_store::display_name(path);
  auto allowed = co_await approvals::ensure(services, scope, first->access.folder, name, approvals::Action::upload,
                                            std::move(destination));
  if (!allowed) co_return std::unexpected(allowed.error());
  // The answer was given for one folder, and the file may have been swapped while the user thought.
  auto check_again = [store = *store, scope, path, asked = first->access.folder] {
    return sized_access(*store, scope, path, asked);
  };
  auto again = co_await runtime.run_blocking(std::move(check_again));
  if (!again) co_return std::unexpected(again.error());
  // Copied before again->access is moved into the shared object below. The size, too, is that of
  // the second check, and post_once holds the file to it.
  auto folder = again->access.folder;
  co_return CheckedFile{path, std::move(name), std::move(folder), again->size,
                        std::make_shared<const folder_store::Access>(std::move(again->access))};
}

Task<util::Expected<std::uint16_t>> send(const Target& target, const CheckedFile& file, std::string mime,
                                         std::optional<std::string> token, std::optional<std::uint32_t> expected_crc,
                                         Timing timing, util::Log log) {
  // Held until this coroutine ends, over all attempts and the waits between them, so an upload
  // that is being retried keeps its place.
  auto permit = co_await in_flight().acquire();
  if (auto loaded = platform::curl_library::load(); !loaded) co_return std::unexpected(loaded.error());
  curl_ready();
  std::shared_ptr<CURL> curl(curl_easy_init(), EasyRelease{});
  if (!curl)
    co_return util::fail(util::ErrorKind::unavailable, "cannot build http client: the HTTP library could not start");
  // Of the address only the host is written; the path, the query and the token stay out of the
  // log.
  log.write("upload: " + file.name + " (" + std::to_string(file.size) + " bytes) -> " + target.host());
  Request request{target.text(), file, std::move(mime), std::move(token), expected_crc, timing.attempt_limit};
  for (int attempt = 1;; ++attempt) {
    auto result = co_await attempt_on_own_thread(curl, request);
    if (result.outcome) {
      log.write("upload: " + file.name + " accepted with " + std::to_string(*result.outcome));
      co_return *result.outcome;
    }
    if (!result.retry || attempt >= kAttempts) {
      log.write("upload: " + file.name + " failed after " + std::to_string(attempt) +
                " attempts: " + result.outcome.error().sentence);
      co_return std::unexpected(result.outcome.error());
    }
    log.write("upload: " + file.name + " attempt " + std::to_string(attempt) +
              " failed, retrying: " + result.outcome.error().sentence);
    co_await platform::Runtime::sleep(backoff(attempt, timing));
  }
}

Task<util::Expected<UploadResult>> upload_file(const local_files::Services& services, std::string scope,
                                               std::string path, std::string url, std::string mime, Timing timing) {
  auto target = parse_target(url);
  if (!target) co_return std::unexpected(target.error());
  auto file = co_await checked_file(services, scope, path, target->destination());
  if (!file) co_return std::unexpected(file.error());
  auto status = co_await send(*target, *file, std::move(mime), std::nullopt, std::nullopt, timing, services.log());
  if (!status) co_return std::unexpected(status.error());
  co_return UploadResult{path, file->size, *status, std::nullopt};
}

Task<util::Expected<UploadResult>> upload_to_source(const local_files::Services& services, std::string scope,
                                                    std::string path, std::string source_url, std::string token,
                                                    std::string mime, Timing timing) {
  // The address is read first: the question names where the file goes.
  auto target = parse_target(source_url);
  if (!target) co_return std::unexpected(target.error());
  auto file = co_await checked_file(services, scope, path, target->destination());
  if (!file) co_return std::unexpected(file.error());
  // stored_path compares components as text, so the folder is resolved first; a symbolic link in
  // it would otherwise look like another place.
  auto resolve = [folder = file->folder.path] { return canonical_or_same(folder); };
  auto folder_path = co_await services.shell.runtime().blocking(std::move(resolve));
  if (!folder_path) co_return std::unexpected(folder_path.error());
  auto relative = stored_path(file->access->path, *folder_path);
  // The token is the user's key to the hosted app: it travels only encrypted, or to this computer.
  if (target->scheme() == "http" && !target->loopback()) {
    co_return util::fail(util::ErrorKind::invalid_argument,
                         "upload url must be https to carry a token (plain http only to this computer)");
  }
  if (auto appended = target->append_path(relative); !appended) co_return std::unexpected(appended.error());
  // Reads the whole file once before sending, as the checksum is part of the address and must be
  // known first. The job owns a copy of the CheckedFile, because it runs on another thread.
  auto job = [file = *file]() -> util::Expected<std::string> {
    auto fd = file.open();
    if (!fd) return std::unexpected(fd.error());
    return crc32c_of(fd->get());
  };
  auto checksum = co_await services.shell.runtime().blocking(std::move(job));
  // Failure has two layers here: the outer one is a job that could not be run, the inner one a
  // file that could not be opened or read.
  if (!checksum) co_return std::unexpected(checksum.error().with_lead_in("cannot read: "));
  if (!*checksum) co_return std::unexpected(checksum->error());
  if (auto added = target->append_query("declared_size", std::to_string(file->size)); !added) {
    co_return std::unexpected(added.error());
  }
  if (auto added = target->append_query("declared_crc32c", **checksum); !added)
    co_return std::unexpected(added.error());
  // The checksum goes along as a number too, so that Body can compare what it really reads with
  // what the address declares.
  auto status = co_await send(*target, *file, std::move(mime), std::move(token), crc_from_base64(**checksum), timing,
                              services.log());
  if (!status) co_return std::unexpected(status.error());
  co_return UploadResult{path, file->size, *status, relative};
}

// Hands back the task of upload_file without waiting; the task keeps the reference to services,
// which has to live until it ends. Timing{} takes the default limits and waits.
Task<util::Expected<UploadResult>> cmd_upload_file(const local_files::Services& services, std::string scope,
                                                   std::string path, std::string url, std::string mime) {
  return upload_file(services, std::move(scope), std::move(path), std::move(url), std::move(mime), Timing{});
}

Task<util::Expected<UploadResult>> cmd_upload_to_source(const local_files::Services& services, std::string scope,
                                                        std::string path, std::string source_url, std::string token,
                                                        std::string mime) {
  return upload_to_source(services, std::move(scope), std::move(path), std::move(source_url), std::move(token),
                          std::move(mime), Timing{});
}

}  // namespace local_files::upload
