#pragma once
// The address the user typed last and how connecting to it goes: the page
// shows it beside the field. Every typed address is an attempt of its own;
// the answer to an earlier one, arriving late, changes nothing. Main thread.
#include <cstdint>
#include <optional>
#include <string>

#include "engine/States.h"
#include "wire/Json.h"

class Dialer {
public:
    // Starts an attempt at what the user typed (spaces and tabs around it
    // left out) and returns its serial; nullopt when it is no IPv4 address,
    // and the attempt has failed at once.
    std::optional<std::int64_t> begin(const std::string& typed);
    // The address of the latest attempt.
    const std::string& address() const { return address_; }

    // The ends of attempt `serial`; each is false, and changes nothing, once
    // a later attempt has begun.
    bool unanswered(std::int64_t serial);
    bool answeredByThisComputer(std::int64_t serial);
    bool found(std::int64_t serial, const std::string& peerId);

    // What the page shows; nullopt before the first attempt.
    std::optional<Json> snapshot() const;

private:
    bool settle(std::int64_t serial, DialState state, std::string error);

    std::int64_t serial_ = 0;
    std::string address_;
    DialState state_ = DialState::trying;
    std::string error_;
    std::string peer_;  // the id of the device that answered
};
