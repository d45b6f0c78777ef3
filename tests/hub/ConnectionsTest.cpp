// Connections in front of the HTTP server, where what a test of the running
// program cannot reach has to be forced: the TLS backend's helper threads.
#include <gtest/gtest.h>
#include <libsoup/soup.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "hub/Certificate.h"
#include "hub/Connections.h"
#include "hub/Sockets.h"
#include "support/Sandbox.h"

namespace {

using namespace std::chrono_literals;

// Holds GLib's shared helper threads, where the TLS backend runs handshakes,
// until opened.
struct Gate {
    std::mutex mutex;
    std::condition_variable opened;
    bool open = false;

    void wait() {
        std::unique_lock lock(mutex);
        opened.wait(lock, [&] { return open; });
    }
    void release() {
        std::lock_guard lock(mutex);
        open = true;
        opened.notify_all();
    }
};

// Enough for the pool and what it grows to in the test's seconds; ahead of
// any handshake, being of higher priority.
constexpr int heldHelpers = 128;

void holdHelpers(Gate& gate) {
    for (int i = 0; i < heldHelpers; ++i) {
        GTask* task = g_task_new(nullptr, nullptr, nullptr, nullptr);
        g_task_set_task_data(task, &gate, nullptr);
        g_task_set_priority(task, G_PRIORITY_HIGH);
        g_task_run_in_thread(task,
                             [](GTask*, gpointer, gpointer data, GCancellable*) { static_cast<Gate*>(data)->wait(); });
        g_object_unref(task);
    }
}

void runFor(GMainContext* context, std::chrono::milliseconds duration) {
    auto end = std::chrono::steady_clock::now() + duration;
    while (std::chrono::steady_clock::now() < end) {
        g_main_context_iteration(context, FALSE);
        g_usleep(5000);
    }
}

// The HTTP server and Connections on 127.0.0.1, in a context of the test's.
struct Serving {
    Sandbox folder{"quorvel-hub-connections"};
    GMainContext* context = g_main_context_new();
    GTlsCertificate* certificate = nullptr;
    SoupServer* server = nullptr;
    GSocket* listener = nullptr;
    std::unique_ptr<Hub::Connections> connections;

    Serving() {
        g_main_context_push_thread_default(context);
        Hub::TlsFiles files = Hub::ensureSelfSigned(folder.path);
        certificate = g_tls_certificate_new_from_files(files.certificate.c_str(), files.key.c_str(), nullptr);
        server = soup_server_new(nullptr, nullptr);
        GInetAddress* loopback = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
        GSocketAddress* address = g_inet_socket_address_new(loopback, 0);
        listener = Hub::Sockets::listen(address);
        g_object_unref(address);
        g_object_unref(loopback);
        connections = std::make_unique<Hub::Connections>(server, certificate, listener, 16, 2);
    }
    ~Serving() {
        connections.reset();
        g_object_unref(listener);
        g_object_unref(server);
        g_object_unref(certificate);
        g_main_context_pop_thread_default(context);
        g_main_context_unref(context);
    }
    int connect() const {
        int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        GSocketAddress* local = g_socket_get_local_address(listener, nullptr);
        sockaddr_storage native{};
        g_socket_address_to_native(local, &native, sizeof native, nullptr);
        g_object_unref(local);
        EXPECT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&native), sizeof(sockaddr_in)), 0);
        return client;
    }
};

std::string clientHello() {
    std::ifstream file(QUORVEL_HUB_FIXTURE "/client_hello.bin", std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// What the client has been sent: 1 bytes, 0 the hub closed, -1 nothing yet.
int answered(int client) {
    char byte = 0;
    ssize_t got = recv(client, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (got > 0) return byte == 0x16 ? 1 : 0;
    return got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK) ? 0 : -1;
}

}  // namespace

// A whole hello handed to the HTTP server stays unread until one of the
// helpers is free; a crowd of other handshakes can keep them all for seconds.
// Bytes standing still then say nothing of the client: it keeps its
// connection, and its handshake goes on once a helper is free.
TEST(HubConnections, AHelloWaitingForAHelperThreadKeepsItsConnection) {
    Serving serving;
    Gate gate;
    holdHelpers(gate);
    int client = serving.connect();
    std::string hello = clientHello();
    ASSERT_GT(hello.size(), 5u);
    ASSERT_EQ(send(client, hello.data(), hello.size(), MSG_NOSIGNAL), static_cast<ssize_t>(hello.size()));

    runFor(serving.context, 3500ms);  // three sweeps
    EXPECT_EQ(answered(client), -1) << "the connection was dropped while its hello waited for a helper";
    EXPECT_EQ(serving.connections->open(), 1u);

    gate.release();
    auto end = std::chrono::steady_clock::now() + 10s;
    while (answered(client) == -1 && std::chrono::steady_clock::now() < end) runFor(serving.context, 20ms);
    EXPECT_EQ(answered(client), 1) << "no handshake once a helper was free";
    close(client);
    runFor(serving.context, 100ms);
}

// While the helpers are all busy, the handshakes handed over are not held up
// by their clients, whose hellos wait unread: a third client waiting for a
// turn does not get one of them cut, and the handshakes go on once a helper
// is free.
TEST(HubConnections, HandshakesWaitingForAHelperAreNotCutForTheirTurn) {
    Serving serving;  // two handshakes at once
    Gate gate;
    holdHelpers(gate);
    std::string hello = clientHello();
    std::vector<int> clients;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(serving.connect());
        ASSERT_EQ(send(clients.back(), hello.data(), hello.size(), MSG_NOSIGNAL), static_cast<ssize_t>(hello.size()));
        runFor(serving.context, 50ms);
    }

    runFor(serving.context, 2500ms);  // past two turns
    for (int client : clients) EXPECT_EQ(answered(client), -1) << "a handshake was cut while no helper was free";

    gate.release();
    auto end = std::chrono::steady_clock::now() + 10s;
    auto waiting = [&] {
        for (int client : clients) {
            if (answered(client) == -1) return true;
        }
        return false;
    };
    while (waiting() && std::chrono::steady_clock::now() < end) runFor(serving.context, 20ms);
    // Once the helpers are free the turns apply again: a handshake whose hello
    // was read and which has run past its turn may still give way to the one
    // waiting (on a slow machine its helper takes that long), so not every
    // client need be answered, but none is left hanging and the handshakes go on.
    int handshakes = 0;
    for (int client : clients) {
        EXPECT_NE(answered(client), -1) << "a client left hanging once a helper was free";
        handshakes += answered(client) == 1 ? 1 : 0;
    }
    EXPECT_GE(handshakes, 1) << "no handshake once a helper was free";
    for (int client : clients) close(client);
    runFor(serving.context, 100ms);
}
