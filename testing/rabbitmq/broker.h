// Test support for the RabbitMQ nodes of the integration tests: the shared
// node that the CTest fixture "rabbitmq" starts, and private nodes for tests
// that must stop or restart a broker.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/platform/error.h"

namespace tarnvale::rabbitmq {

// The shared node: "amqp://tarnvale:tarnvale-test@127.0.0.1:5673/" and
// "127.0.0.1:5673" (from the test environment), and its directory.
std::string URL();
std::string Host();
std::string Dir();

// A name no other test of any run uses (queues, exchanges, tags).
std::string UniqueName(const std::string& prefix);

struct Output {
    int status = -1;  // the exit status; -1 when the script could not run
    std::string out;  // standard output and error
};

// Runs testing/rabbitmq/rabbitmq.sh with the arguments (no shell involved).
Output Script(const std::vector<std::string>& args);

// A node of its own, for tests that stop or restart a broker; the shared node
// is never touched. Start takes free ports when a node of another test run
// holds the given ones (Port, Host and URL then name those). Stop (also from
// the destructor) ends the node and its epmd.
class Node {
public:
    Node(std::string name, uint16_t port, uint16_t distPort, uint16_t epmdPort);
    ~Node();
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;

    platform::Err Start();
    platform::Err Stop();
    // Stops and starts the broker application; the node and its data stay.
    platform::Err StopApp();
    platform::Err StartApp();

    std::string Dir() const { return dir_; }
    uint16_t Port() const { return port_; }
    std::string Host() const;  // "127.0.0.1:<port>"
    std::string URL() const;   // with the test account

    // The operations below work on the node of the directory.
    Output Ctl(const std::vector<std::string>& args) const;
    platform::Err CloseConnection(uint16_t peerPort) const;
    platform::Err CloseConsumerConnection(const std::string& queue) const;
    platform::Err DeleteQueue(const std::string& queue) const;
    // Messages ready in the queue, or -1 when it cannot be read.
    int64_t QueueDepth(const std::string& queue) const;

    // The shared node, as a Node that never starts or stops anything.
    static const Node& Shared();

private:
    Node() = default;
    std::string dir_;
    std::string node_;
    uint16_t port_ = 0, distPort_ = 0, epmdPort_ = 0;
    bool owned_ = false;
    bool started_ = false;
};

}  // namespace tarnvale::rabbitmq
