// The table of nearby devices: announcements, probes of typed addresses and
// cable ports, link names and ageing.
#include <fstream>
#include <sstream>

#include "engine/Core.h"
#include "engine/Engine.h"
#include "engine/Limits.h"
#include "platform/Threads.h"
#include "platform/Unicode.h"
#include "transfer/Transfer.h"
#include "transport/Address.h"
#include "transport/Bluetooth.h"
#include "transport/Discovery.h"
#include "transport/Interfaces.h"
#include "transport/TCPStream.h"
#include "wire/Channel.h"

namespace {

using Clock = std::chrono::steady_clock;

// Ticks between one run of a rhythm and the next.
constexpr std::int64_t ticksOf(std::chrono::milliseconds rhythm) { return rhythm / Limits::tick; }

// Interfaces whose sysfs entry marks them as wireless.
std::set<std::string> wirelessInterfaces(const std::filesystem::path& netClass) {
    std::set<std::string> names;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(netClass, error)) {
        std::error_code ignored;
        bool wireless = std::filesystem::exists(entry.path() / "wireless", ignored);
        if (!wireless) {
            std::ifstream uevent(entry.path() / "uevent");
            std::string line;
            while (std::getline(uevent, line))
                if (line == "DEVTYPE=wlan") wireless = true;
        }
        if (wireless) names.insert(entry.path().filename().string());
    }
    return names;
}

std::string withoutSpacesAndTabs(const std::string& text) {
    size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

}  // namespace

std::optional<Bytes> Engine::announcement() const {
    if (!core_->defaults.boolean("visible")) return std::nullopt;
    Identity me = identity();
    return json({{"zint", 1}, {"id", me.id()}, {"name", me.name}, {"platform", me.platform}, {"port", advertisedPort_}});
}

void Engine::heard(const Json& payload, const std::string& address) {
    std::optional<std::string> id = stringAt(payload, "id");
    if (!id || *id == identity().id()) return;
    const Json* port = valueAt(payload, "port");
    if (!port || !port->is_number_integer()) return;
    std::int64_t number = port->is_number_unsigned() ? static_cast<std::int64_t>(std::min<std::uint64_t>(port->get<std::uint64_t>(), 1 << 20))
                                                     : port->get<std::int64_t>();
    if (number < 1 || number > 65535) return;
    Link link = linkOf(address);
    auto now = Clock::now();
    auto old = peers_.find(*id);
    if (old != peers_.end() && States::rank(link) < States::rank(old->second.link) &&
        now - old->second.seen < Limits::betterLinkHeld)
        return;
    PeerEntry entry{*id,
                    Unicode::prefixCharacters(stringAt(payload, "name").value_or("Устройство"), Channel::nameCharacters),
                    stringAt(payload, "platform").value_or(""),
                    link,
                    address,
                    static_cast<std::uint16_t>(number),
                    "",
                    now};
    if (old == peers_.end()) {
        // A table full of devices made up by a flood gives way oldest first.
        if (peers_.size() >= Limits::maxPeers)
            peers_.erase(std::min_element(peers_.begin(), peers_.end(), [](const auto& a, const auto& b) {
                return a.second.seen < b.second.seen;
            }));
        peers_[*id] = entry;
        if (discovery_) discovery_->announce(std::vector<std::string>{address});
        update();
        return;
    }
    bool visible = old->second.name != entry.name || old->second.link != entry.link || old->second.host != entry.host;
    old->second = entry;
    if (visible) update();
}

Link Engine::linkOf(const std::string& address) {
    if (address == "127.0.0.1") return Link::cable;
    std::optional<Interface> found = interface(address, interfaceCache_.get());
    if (!found) return Link::wifi;
    if (!wifiInterfaces_) wifiInterfaces_ = wirelessInterfaces(options_.netClass);
    return wifiInterfaces_->contains(found->name) ? Link::wifi : Link::wired;
}

void Engine::tick() {
    ++ticks_;
    auto now = Clock::now();
    size_t before = peers_.size();
    std::erase_if(peers_, [&](const auto& item) {
        const PeerEntry& entry = item.second;
        bool network = entry.link == Link::wifi || entry.link == Link::wired;
        return now - entry.seen >= (network ? Limits::networkPeerAge : Limits::otherPeerAge);
    });
    if (ticks_ % ticksOf(Limits::manualProbeEvery) == 0)
        for (const std::string& address : manual_) probe(address, Link::manual, tcpPort);
    if (ticks_ % ticksOf(Limits::accountSyncEvery) == 1) syncAccount();
    if (core_->defaults.boolean("bluetooth") && ticks_ % ticksOf(Limits::bluetoothWakeEvery) == 0) {
        bluetooth_->start();
        update();
    }
    bool quiet = false;
    for (const auto& job : jobs_) quiet |= job->checkQuiet();
    if (peers_.size() != before || quiet) update();
}

void Engine::probe(const std::string& host, Link link, std::uint16_t port,
                   std::function<void(const std::string& id)> answered) {
    Identity me = identity();
    Handle self = handle();
    // Without a thread to spare the probe is skipped; the next tick tries again.
    (void)Threads::startDetached([self, host, link, port, me, answered] {
        try {
            auto stream = TCPStream::connect(host, port, Limits::probeConnect);
            stream->setTimeouts(Limits::probeReadWrite, Limits::probeReadWrite);
            Peer peer = Transfer::identify(stream, me);
            if (peer.id == me.id()) return;
            self.post([peer, host, link, port, answered](Engine& engine) {
                engine.found(peer, host, link, port);
                if (answered) answered(peer.id);
            });
        } catch (const std::exception&) {
        }
    });
}

void Engine::found(const Peer& peer, const std::string& host, Link link, std::uint16_t port) {
    auto now = Clock::now();
    auto old = peers_.find(peer.id);
    if (old != peers_.end() && States::rank(link) < States::rank(old->second.link) &&
        now - old->second.seen < Limits::betterLinkProbed)
        return;
    bool report = old == peers_.end() || old->second.link != link;
    peers_[peer.id] = PeerEntry{peer.id, peer.name, peer.platform, link, host, port, "", now};
    if (report) update();
}

void Engine::probeCable(const std::vector<std::uint16_t>& ports) {
    Handle self = handle();
    self.post([ports](Engine& engine) {
        if (ports.empty()) {
            std::erase_if(engine.peers_, [](const auto& item) { return item.second.link == Link::cable; });
            engine.update();
            return;
        }
        for (std::uint16_t port : ports) engine.probe("127.0.0.1", Link::cable, port);
    });
}

void Engine::connect(const std::string& typed) {
    std::string address = withoutSpacesAndTabs(typed);
    ++dial_.serial;
    dial_.address = address;
    dial_.peer.clear();
    if (!ipv4(address, 0)) return dialed(DialState::failed, "Нужен адрес вида 192.168.0.5");
    dialed(DialState::trying, "");
    Identity me = identity();
    Handle self = handle();
    const std::int64_t serial = dial_.serial;
    bool started = Threads::startDetached([self, address, me, serial] {
        Peer peer;
        try {
            auto stream = TCPStream::connect(address, tcpPort);
            stream->setTimeouts(Limits::probeReadWrite, Limits::probeReadWrite);
            peer = Transfer::identify(stream, me);
        } catch (const std::exception&) {
            self.post([address, serial](Engine& engine) {
                if (engine.dial_.serial == serial) engine.dialed(DialState::failed, "По адресу " + address + " не отвечает Zint");
            });
            return;
        }
        self.post([address, serial, peer](Engine& engine) {
            // This computer's own address is nothing to connect to or to remember.
            if (peer.id == engine.identity().id()) {
                if (engine.dial_.serial == serial) engine.dialed(DialState::failed, "По адресу " + address + " отвечает этот же компьютер");
                return;
            }
            std::erase(engine.manual_, address);
            engine.manual_.insert(engine.manual_.begin(), address);
            if (engine.manual_.size() > Limits::manualAddresses) engine.manual_.resize(Limits::manualAddresses);
            engine.core_->defaults.set("manual", engine.manual_);
            // The device just answered: it is listed from that answer, not asked again.
            engine.found(peer, address, Link::manual, tcpPort);
            if (engine.dial_.serial == serial) {
                engine.dial_.peer = peer.id;
                engine.dialed(DialState::found, "");
            }
        });
    });
    if (!started) dialed(DialState::failed, "По адресу " + address + " не отвечает Zint");
}

void Engine::dialed(DialState state, const std::string& error) {
    dial_.state = state;
    dial_.error = error;
    update();
}
