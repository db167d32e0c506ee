// Connection failures are fast and name their cause: against loopback peers that are not
// elements (nothing listening, a plain TCP server that answers in HTTP/1 or with a banner,
// one that says nothing) connect fails at once with the cause in its error string, and only
// the silent one lets the connect timeout pass. A call that finds the connection lost names
// the cause the same way. gRPC's own log lines stay off standard error unless asked for.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "log_capture.hpp"
#include "scripted_element.hpp"
#include "test_certs.hpp"
#include "transport_helpers.hpp"

namespace kavu::test {
namespace {

using namespace std::chrono_literals;

// A TCP server on 127.0.0.1 that is not an element: each connection gets reply (nothing when
// empty) once the peer has sent something, and is then held open until the server goes.
class LoopbackPeer {
  public:
    explicit LoopbackPeer(std::string reply) : reply_(std::move(reply))
    {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in in = ipv4("127.0.0.1", 0);
        socklen_t size = sizeof in;
        if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr *>(&in), sizeof in) != 0 ||
            listen(listener_, 8) != 0 ||
            getsockname(listener_, reinterpret_cast<sockaddr *>(&in), &size) != 0) {
            return;
        }
        port_ = ntohs(in.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~LoopbackPeer()
    {
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
        if (listener_ >= 0) {
            close(listener_);
        }
    }
    LoopbackPeer(const LoopbackPeer &) = delete;
    LoopbackPeer &operator=(const LoopbackPeer &) = delete;

    std::string target() const { return "127.0.0.1:" + std::to_string(port_); }
    bool ok() const { return port_ != 0; }

  private:
    void serve()
    {
        std::vector<int> open;
        std::vector<pollfd> fds;
        while (!stop_) {
            fds.assign(1, pollfd{listener_, POLLIN, 0});
            for (int fd : open) {
                fds.push_back({fd, POLLIN, 0});
            }
            if (poll(fds.data(), fds.size(), 20) <= 0) {
                continue;
            }
            if ((fds[0].revents & POLLIN) != 0) {
                const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0) {
                    open.push_back(fd);
                }
            }
            for (size_t i = 1; i < fds.size(); ++i) {
                if ((fds[i].revents & (POLLIN | POLLHUP)) == 0) {
                    continue;
                }
                char buffer[4096];
                if (read(fds[i].fd, buffer, sizeof buffer) > 0 && !reply_.empty()) {
                    const ssize_t sent = write(fds[i].fd, reply_.data(), reply_.size());
                    (void)sent;
                }
            }
        }
        for (int fd : open) {
            close(fd);
        }
    }

    std::string reply_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

std::string error_string()
{
    const char *text = kavu_pl_get_dynamic_errstr();
    return text != nullptr ? text : "";
}

// A port that nothing listens on (bound, read back, closed).
std::string refused_target()
{
    LoopbackPeer peer("");
    return peer.target();  // closed with the peer
}

TEST(ConnectFailure, NamesTheCauseAtOnce)
{
    LoopbackPeer http("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    LoopbackPeer banner("SSH-2.0-not-an-element\r\n");
    ASSERT_TRUE(http.ok() && banner.ok());
    const std::string refused = refused_target();
    struct Case {
        const char *what;
        std::string target;
        bool tls;
        const char *cause;  // the whole error string, or its start when it ends with ": "
    };
    const Case cases[] = {
        {"nothing listens", refused, false, "connection refused"},
        {"nothing listens, TLS", refused, true, "connection refused"},
        {"an HTTP/1 server", http.target(), false, "the element is not a gRPC server: it answered in HTTP/1"},
        {"a banner that is not HTTP/2", banner.target(), false,
         "the element is not a gRPC server: it does not speak HTTP/2"},
        {"a banner that is not TLS", banner.target(), true, "TLS: the element is not TLS: "},
        {"an HTTP/1 server that is not TLS", http.target(), true, "TLS: the element is not TLS: "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        kavu_element_options_t options = default_options(30000);
        options.tls = c.tls;
        options.tls_insecure_skip_verify = c.tls;  // the cause is not the certificate
        const auto start = std::chrono::steady_clock::now();
        Session session(c.target, options);
        EXPECT_EQ(session.status(), KAVU_ERR_CONNECT_FAIL);
        EXPECT_EQ(kavu_pl_get_dynamic_errcode(), KAVU_ERR_CONNECT_FAIL);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);  // not the 30 s timeout
        const std::string cause = c.cause;
        if (cause.size() > 2 && cause.substr(cause.size() - 2) == ": ") {
            EXPECT_EQ(error_string().rfind(cause, 0), 0u) << error_string();
        } else {
            EXPECT_EQ(error_string(), cause);
        }
    }
}

TEST(ConnectFailure, OnlyASilentPeerWaitsForTheTimeout)
{
    LoopbackPeer silent("");
    ASSERT_TRUE(silent.ok());
    for (const bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "TLS" : "clear text");
        kavu_element_options_t options = default_options(400);
        options.tls = tls;
        options.tls_insecure_skip_verify = tls;
        const auto start = std::chrono::steady_clock::now();
        Session session(silent.target(), options);
        EXPECT_EQ(session.status(), KAVU_ERR_CONNECT_FAIL);
        EXPECT_GE(std::chrono::steady_clock::now() - start, 400ms);
        EXPECT_EQ(error_string(), "the element did not answer within the connect timeout");
    }
}

// After the session was up, a call that finds the element gone fails with the documented
// status, and the remote-call layer's text of the failure names the cause.
TEST(ConnectFailure, ACallThatFindsTheElementGoneNamesTheCause)
{
    ScriptedElement element;
    ASSERT_TRUE(element.start());
    Session session(element.target(), default_options());
    ASSERT_EQ(session.status(), KAVU_OK);
    element.stop();
    RequestRecords request;
    CallResult result;
    // The channel may still be noticing the loss on the first try.
    for (int i = 0; i < 50 && result.status != KAVU_ERR_CONNECT_FAIL; ++i) {
        std::this_thread::sleep_for(20ms);
        result = call(session.get(), request);
    }
    EXPECT_EQ(result.status, KAVU_ERR_CONNECT_FAIL);
    EXPECT_STREQ(kavu_util_pl_ipc_last_error(), "connection refused");
    kavu_util_pl_ipc_release_thread_records();
}

// gRPC writes a line of its own for a failed TLS handshake; it reaches neither standard error
// nor the kavu log unless the transport log is on, and then it goes to the kavu log.
TEST(TransportLog, GrpcLinesOnlyWhenAskedFor)
{
    TestCerts certs({"127.0.0.1"});
    ASSERT_TRUE(certs.ok());
    TestCerts other({"127.0.0.1"});  // a CA the element's certificate is not from
    ASSERT_TRUE(other.ok());
    grpc::SslServerCredentialsOptions tls(GRPC_SSL_DONT_REQUEST_CLIENT_CERTIFICATE);
    tls.pem_key_cert_pairs.push_back({certs.server_key_pem(), certs.server_cert_pem()});
    ScriptedElement element({false, grpc::SslServerCredentials(tls)});
    ASSERT_TRUE(element.start());
    kavu_element_options_t options = default_options(30000);
    options.tls_ca_file = other.ca_file().c_str();

    auto failed_handshake = [&] {
        Session session(element.target(), options);
        EXPECT_EQ(session.status(), KAVU_ERR_CONNECT_FAIL);
    };
    {
        LogCapture log;
        testing::internal::CaptureStderr();
        failed_handshake();
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err.find("andshake"), std::string::npos) << err;
        EXPECT_TRUE(log.of("grpc").empty());
    }
    {
        LogCapture log;
        kavu_element_set_transport_log(1);
        failed_handshake();
        kavu_element_set_transport_log(0);
        // gRPC logs from its own threads; give the line a moment.
        for (int i = 0; i < 100 && log.of("grpc").empty(); ++i) {
            std::this_thread::sleep_for(10ms);
        }
        const std::vector<LogLine> lines = log.of("grpc");
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.front().level, KAVU_LOG_LEVEL_ERROR);
        EXPECT_NE(lines.front().line.find("andshake"), std::string::npos) << lines.front().line;
    }
}

}  // namespace
}  // namespace kavu::test
