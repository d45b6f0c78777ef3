/*
 * Tracks the latest attempt to reach a typed address and turns it into JSON for the page. begin()
 * opens an attempt and hands out its serial; the ending methods bring that serial back to
 * settle(), which writes state_ and error_ if the serial is still current.
 */
#include "engine/Dialer.h"

#include "transport/Address.h"

namespace {

std::string withoutSpacesAndTabs(const std::string& text) {
    size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

}  // namespace

std::optional<std::int64_t> Dialer::begin(const std::string& typed) {
    // Raised before the check, so even a malformed address makes earlier attempts stale.
    ++serial_;
    address_ = withoutSpacesAndTabs(typed);
    peer_.clear();
    if (!ipv4(address_, 0)) {
        settle(serial_, DialState::failed, "Нужен адрес вида 192.168.0.5");
        return std::nullopt;
    }
    settle(serial_, DialState::trying, "");
    return serial_;
}

bool Dialer::unanswered(std::int64_t serial) {
    return settle(serial, DialState::failed, "По адресу " + address_ + " не отвечает Zint");
}

bool Dialer::answeredByThisComputer(std::int64_t serial) {
    return settle(serial, DialState::failed, "По адресу " + address_ + " отвечает этот же компьютер");
}

bool Dialer::found(std::int64_t serial, const std::string& peerId) {
    // peer_ is written after settle() agrees, or a late answer would name the wrong device.
    if (!settle(serial, DialState::found, "")) return false;
    peer_ = peerId;
    return true;
}

bool Dialer::settle(std::int64_t serial, DialState state, std::string error) {
    if (serial != serial_) return false;
    state_ = state;
    error_ = std::move(error);
    return true;
}

std::optional<Json> Dialer::snapshot() const {
    if (serial_ == 0) return std::nullopt;
    return Json{{"serial", serial_},
                {"address", address_},
                {"state", States::word(state_)},
                {"error", error_},
                {"peer", peer_}};
}
