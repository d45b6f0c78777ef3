#pragma once
// The ways devices reach this computer: the TCP listener, UDP discovery, the
// USB cable watcher and the Bluetooth service, with the admission of the
// connections they bring. Each part is made when it is first needed (start(),
// a setting switched on, paired devices looked up), never before: a program
// that only sends to a typed address opens no listener, binds no discovery
// socket, starts no watcher thread and asks no system bus. Main thread only.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/Admission.h"
#include "engine/States.h"
#include "transport/Bluetooth.h"
#include "transport/Cable.h"
#include "transport/Discovery.h"
#include "wire/ByteStream.h"

class TCPServer;

class Links {
public:
    // How the parts reach their owner. Set once, before anything starts.
    struct Hooks {
        // Serves a stream someone opened to us, once admitted, on a thread of
        // its own that holds `ticket` while it runs; its link where the part
        // knows it. False when no thread could start (the stream is closed).
        // Called on the listener's thread or the main thread.
        std::function<bool(const StreamPtr& stream, std::optional<Link> link,
                           const std::shared_ptr<Admission::Ticket>& ticket)>
            serve;
        // Discovery's payload and what it heard, on its threads.
        Discovery::Announcement announcement;
        Discovery::Heard heard;
        // The cable watcher's forwarded ports, on its thread.
        Cable::Found cable;
    };

    // `port`: the listener's preferred port; `discovery`: whether to announce
    // and listen on UDP at all.
    Links(std::uint16_t port, bool discovery, Hooks hooks);
    ~Links();
    Links(const Links&) = delete;
    Links& operator=(const Links&) = delete;

    // Opens the listener, starts discovery and Bluetooth's watch of its bus,
    // and switches the cable watcher and the Bluetooth service as given.
    // Returns what could not start: the listener (the usual port is
    // advertised anyway, as other devices look there first) or discovery.
    std::optional<std::string> start(bool cableOn, bool bluetoothOn);

    // The port other devices reach us at.
    std::uint16_t port() const { return port_; }
    const std::shared_ptr<Admission>& admission() const { return admission_; }

    // Tells `targets`, or without a list everyone, that we are here; nothing
    // before start().
    void announce(const std::optional<std::vector<std::string>>& targets = std::nullopt);
    void setCable(bool on);
    // Whether an adb is installed, so that a cable could be used.
    bool cableAvailable() const;
    // Publishes (again, where it lapsed) or withdraws the Bluetooth service.
    void setBluetooth(bool on);
    bool bluetoothPowered();
    std::vector<PairedDevice> paired();

private:
    using Admit = std::function<void(const StreamPtr& stream, const std::string& address, std::optional<Link> link)>;
    // Serves a stream when the admission finds room for it, else closes it;
    // any thread.
    Admit admitter() const;
    Bluetooth& bluetooth();

    const std::uint16_t preferred_;
    const bool discovery_;
    Hooks hooks_;
    std::uint16_t port_;
    std::shared_ptr<Admission> admission_;
    std::unique_ptr<TCPServer> server_;
    std::shared_ptr<Discovery> announcer_;
    std::unique_ptr<Cable> cable_;
    std::unique_ptr<Bluetooth> bluetooth_;
};
