/*
 * Ties the repeating main-loop timer to the object's lifetime.
 */
#include "engine/Rhythm.h"

Rhythm::~Rhythm() { MainQueue::cancel(timer_); }

void Rhythm::start(std::function<void()> tick) { timer_ = MainQueue::every(Limits::tick, std::move(tick)); }
