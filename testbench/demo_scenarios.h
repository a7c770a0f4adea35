// What the demo does with each device once the monitor has constructed and placed it: a small
// scripted guest driver of its own per device.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "testbench/monitor.h"

namespace demo {

using Scenario = void (*)(tb::Monitor& monitor, tb::Device& device);

// The scenario for a device name, or null when the demo has none for it.
Scenario ScenarioFor(const char* deviceName);

// One scenario per built device, each in its own demo_<device>.cpp.
void Serial(tb::Monitor& monitor, tb::Device& device);
void Input(tb::Monitor& monitor, tb::Device& device);
void Video(tb::Monitor& monitor, tb::Device& device);
void GlPipe(tb::Monitor& monitor, tb::Device& device);
void Audio(tb::Monitor& monitor, tb::Device& device);
void Camera(tb::Monitor& monitor, tb::Device& device);
void Sensor(tb::Monitor& monitor, tb::Device& device);

// What each scenario saw the device do, counted where the other side received it; the demo ends
// with a summary of it.
struct Tally {
    unsigned consoleLines = 0;  // "GUEST: ..." lines in the release log
    unsigned inputSent = 0;
    unsigned inputDelivered = 0;           // taken out of the ring by the guest
    std::vector<std::string> framesSaved;  // the front end's pictures, as paths of this machine
    unsigned framesDrawn = 0;
    unsigned cameraFrames = 0;  // slots the guest found filled with a front-end frame
    unsigned cameraWanted = 0;
    bool glConnected = false;
    unsigned glTransferAnswer = 0;  // the value word after the transfer; 0: no answer
    bool glInterruptAcked = false;  // raised, acknowledged, and the raise returned
    unsigned audioToBackEnd = 0;    // guest commands the back end received
    unsigned audioToGuest = 0;      // host commands the guest took and acknowledged
    unsigned audioToGuestSent = 0;
    unsigned sensorToGuest = 0;  // host messages the guest consumed
    unsigned sensorToGuestSent = 0;
    std::atomic<unsigned> sensorToHost{0};  // guest records the host reader dequeued
    unsigned sensorToHostSent = 0;
};
Tally& Seen();

// A path of the Windows side as the host machine names it: under Wine the Unix path
// (Z:\work\build\x.bmp becomes /work/build/x.bmp), elsewhere the path itself.
std::string HostPath(const std::wstring& windowsPath);

}  // namespace demo
