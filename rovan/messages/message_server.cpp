/*
 * Runs the TCP message server on one thread. Start binds a non-blocking listener and launches Run,
 * which polls the stop event, the listener and every client in a single poll() per round. Accept
 * takes new connections, using MakeRoom to push one out when all places are taken. Serve reads
 * once and feeds the client's MsgServExchange, handing each completed message to onMessage and
 * queuing a reply that Flush writes. Each client carries a deadline that Serve resets and Run
 * enforces. Stop sets the flag, signals the event and joins the thread, and only then closes the
 * sockets.
 */
#include "rovan/messages/message_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace rovan {

namespace {
using Clock = std::chrono::steady_clock;
// Marks a client set with no deadline: while the nearest deadline is still this value, Run leaves
// poll's timeout at -1 and waits without limit.
constexpr auto kNoDeadline = Clock::time_point::max();
}  // namespace

MsgServSettings MsgServSettingsFromEnvironment() {
  MsgServSettings settings;
  // A port that is not a number makes atoi give 0, which Start binds to a port the system chooses;
  // an empty variable keeps the default.
  if (const char* port = std::getenv("ROVAN_MSGSERV_PORT"); port != nullptr && *port != '\0') {
    settings.port = std::atoi(port);
  }
  // An empty address variable still counts as set, and Start takes an empty address as every
  // interface.
  if (const char* address = std::getenv("ROVAN_MSGSERV_ADDRESS"); address != nullptr) settings.address = address;
  return settings;
}

MessageServer::MessageServer(MsgServSettings settings, std::function<void(const MsgServMessage&)> onMessage,
                             std::function<void(const std::string&)> log)
    : settings_(std::move(settings)), onMessage_(std::move(onMessage)), log_(std::move(log)) {}

// Stop also works when Start was never called or failed: with no thread and listener_ at -1 it
// only sets the flag and signals.
MessageServer::~MessageServer() { Stop(); }

bool MessageServer::Start() {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(settings_.port));
  // Every interface unless an address is set; port 0 lets the system choose, and the chosen port
  // is read back after bind.
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  // A set address that inet_pton cannot read as dotted IPv4 fails Start before any socket is made.
  if (!settings_.address.empty() && inet_pton(AF_INET, settings_.address.c_str(), &address.sin_addr) != 1) {
    log_("message server: " + settings_.address + " is no IPv4 address; not listening");
    return false;
  }
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int on = 1;
  // SO_REUSEADDR lets a restart bind the port while old connections still linger in TIME_WAIT.
  if (listener_ >= 0) setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener_, 64) != 0) {
    log_("message server: cannot listen on port " + std::to_string(settings_.port) + ": " + std::strerror(errno));
    // The listener is closed and reset to -1, so Stop and a later Start find no socket.
    if (listener_ >= 0) close(listener_);
    listener_ = -1;
    return false;
  }
  socklen_t length = sizeof address;
  // Reads the port actually bound, which differs from settings_.port only when that was 0.
  getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  if (settings_.port == 0) log_("message server: listening on port " + std::to_string(port_));
  // The thread starts last, once listener_ and port_ are set, because Run polls listener_ from its
  // first round.
  thread_ = std::thread([this] { Run(); });
  return true;
}

void MessageServer::Stop() {
  // The flag ends Run's loop at its next check; the signal wakes a poll that would otherwise wait
  // up to a minute or without limit.
  stopping_ = true;
  stop_.Signal();
  // Joined before any socket is closed, so Run never polls or reads a closed descriptor; a second
  // call finds nothing to join or close.
  if (thread_.joinable()) thread_.join();
  for (auto& [fd, client] : clientsByFd_) close(fd);
  clientsByFd_.clear();
  clients_ = 0;
  if (listener_ >= 0) close(listener_);
  listener_ = -1;
}

void MessageServer::Note(const std::string& kind) {
  long count = ++noted_[kind];
  // power ends as the largest power of ten not above count, so only counts 1, 10, 100 … equal it;
  // at 37 power is 10 and nothing is logged.
  long power = 1;
  while (power * 10 <= count) power *= 10;
  if (count == power) log_("message server: " + kind + " (" + std::to_string(count) + " so far)");
}

void MessageServer::Close(int fd) {
  close(fd);
  clientsByFd_.erase(fd);
  // clients_ is kept in step with the map for Clients().
  clients_ = clientsByFd_.size();
}

void MessageServer::Accept() {
  // At most a full house per round, so a storm of connections cannot hold
  // the loop either.
  for (size_t taken = 0; taken < kMsgServMaxClients; ++taken) {
    int fd = accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;  // none left (or a passing error)
    // Room is made before the new descriptor is added, so the map never holds more than
    // kMsgServMaxClients.
    if (clientsByFd_.size() >= kMsgServMaxClients) MakeRoom();
    int on = 1;
    // The results of these socket options are not checked; the client is served either way.
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &kMsgServKeepAliveIdleS, sizeof kMsgServKeepAliveIdleS);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &kMsgServKeepAliveIntervalS, sizeof kMsgServKeepAliveIntervalS);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &kMsgServKeepAliveProbes, sizeof kMsgServKeepAliveProbes);
    Client& client = clientsByFd_[fd];
    client.quietSince = Clock::now();
    // A new client gets the exchange limit at once, so one that connects and sends nothing is
    // closed after exchangeLimitMs.
    client.deadline = client.quietSince + std::chrono::milliseconds(settings_.exchangeLimitMs);
    clients_ = clientsByFd_.size();
  }
}

void MessageServer::MakeRoom() {
  // The connection waiting longest without completing an exchange gives
  // way, idle or mid-exchange: one that sends a length and nothing more must
  // not hold its place against newcomers. Connections that never completed
  // an exchange go first, so a flood pushes out its own kind, not the
  // clients it meets.
  auto rank = [](const Client& client) { return std::make_pair(client.exchanged, client.quietSince); };
  auto oldest = clientsByFd_.begin();
  for (auto it = clientsByFd_.begin(); it != clientsByFd_.end(); ++it) {
    if (rank(it->second) < rank(oldest->second)) oldest = it;
  }
  // Guards an empty map, where begin is already end and the loop does not run.
  if (oldest == clientsByFd_.end()) return;
  // Counted for Refused().
  ++refused_;
  Note("client closed: the one longest without an exchange made room for a new one (256 connections are open)");
  Close(oldest->first);
}

bool MessageServer::Serve(int fd, Client& client) {
  // One read per client per round: a client that never pauses gets its
  // share, and the others, new connections and the stop get theirs. What it
  // sent beyond that keeps the socket readable for the next round.
  char buffer[kMsgServReadPerRound];
  ssize_t n = read(fd, buffer, sizeof buffer);
  if (n == 0) return false;  // the client closed
  // A would-block or interrupted read keeps the client; any other error closes it.
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
  // Checked before feeding, so the first bytes of an exchange restart the deadline: the whole
  // exchangeLimitMs then runs from that byte.
  bool wasIdle = !client.exchange.Started();
  auto result = client.exchange.Feed(std::string_view(buffer, static_cast<size_t>(n)));
  if (wasIdle) client.deadline = Clock::now() + std::chrono::milliseconds(settings_.exchangeLimitMs);
  while (result == MsgServExchange::Result::Complete) {
    onMessage_(client.exchange.Take());
    client.reply += kMsgServReply;
    client.exchanged = true;
    client.quietSince = Clock::now();
    // Feeding nothing lets the exchange parse bytes left in its buffer, so several exchanges that
    // arrive in one read are each handed on and each answered.
    result = client.exchange.Feed({});
  }
  if (result == MsgServExchange::Result::Refused) {
    Note("client closed for " + client.exchange.Why());
    return false;
  }
  // A client that never completed an exchange keeps the exchange limit, counted from its arrival.
  if (!client.exchange.Started()) {
    // Between exchanges: the idle limit runs from the end of the last one.
    client.deadline = client.quietSince + std::chrono::milliseconds(client.exchanged ? settings_.idleLimitMs
                                                                                      : settings_.exchangeLimitMs);
  }
  // Replies are written at once; whatever the socket does not take waits for POLLOUT in Run.
  return Flush(fd, client);
}

bool MessageServer::Flush(int fd, Client& client) {
  if (client.reply.empty()) return true;
  ssize_t sent = send(fd, client.reply.data(), client.reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  // Would-block leaves the reply as it is, while any other send error closes the client;
  // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE.
  if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
  if (sent > 0) client.reply.erase(0, static_cast<size_t>(sent));
  // A client that reads none of its replies cannot make us hold more.
  return client.reply.size() <= 64 * 1024;
}

void MessageServer::Run() {
  while (!stopping_) {
    // The set is rebuilt every round: index 0 is the stop event, 1 is the listener, and clients
    // follow from 2 in map order.
    std::vector<pollfd> fds{{stop_.Fd(), POLLIN, 0}, {listener_, POLLIN, 0}};
    auto nearest = kNoDeadline;
    for (auto& [fd, client] : clientsByFd_) {
      // POLLOUT is asked for only while a reply waits; otherwise poll would return at once for
      // every writable socket.
      fds.push_back({fd, static_cast<short>(POLLIN | (client.reply.empty() ? 0 : POLLOUT)), 0});
      nearest = std::min(nearest, client.deadline);
    }
    int timeout = -1;
    if (nearest != kNoDeadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(nearest - Clock::now()).count();
      // One millisecond is added so poll wakes after the nearest deadline rather than just before
      // it; a past deadline gives 0, and the cap wakes the loop at least once a minute. Example:
      // with 250 ms left, poll waits 251 ms.
      timeout = static_cast<int>(std::clamp<long long>(left + 1, 0, 60000));
    }
    // A poll failure other than EINTR ends the thread; after EINTR every revents is still zero, so
    // the round only rebuilds the set.
    if (poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) break;
    // Any event on the stop event ends the loop before new clients or data are served.
    if (fds[0].revents != 0) break;
    // Clients accepted here are not in this round's set; they are polled from the next round.
    if (fds[1].revents != 0) Accept();
    auto now = Clock::now();
    for (size_t i = 2; i < fds.size(); ++i) {
      auto found = clientsByFd_.find(fds[i].fd);
      // A client closed by MakeRoom during Accept is no longer in the map and is skipped.
      if (found == clientsByFd_.end()) continue;
      Client& client = found->second;
      bool keep = true;
      // POLLHUP and POLLERR also go through Serve, where the read returns 0 or an error and the
      // client is closed.
      if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) keep = Serve(fds[i].fd, client);
      if (keep && (fds[i].revents & POLLOUT) != 0) keep = Flush(fds[i].fd, client);
      // Deadlines are checked only for clients still kept, against the time taken after poll; a
      // client served this round usually has a fresh deadline.
      if (keep && client.deadline <= now) {
        Note(client.exchanged && !client.exchange.Started() ? "client closed: quiet too long between exchanges"
                                                            : "client closed: its exchange was not complete in time");
        keep = false;
      }
      if (!keep) Close(fds[i].fd);
    }
  }
}

}  // namespace rovan
