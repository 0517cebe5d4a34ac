// What the settings window needs of the window that opens it, and nothing more.
#pragma once

#include <exception>

namespace velmora {

class CropPictureStore;
class Processor;

// The settings window's side of its owner: the picture its crop view shows and what measures
// it (the owner's, so the view agrees with the owner's own), and what becomes of an "OK".
// The main window is one; a test can be another.
class SettingsWindowHost {
public:
    virtual CropPictureStore& crop_pictures() = 0;
    virtual const Processor& crop_processor() const = 0;
    // "OK" wrote the settings file: the host shows the new values.
    virtual void settings_saved() = 0;
    // "OK" could not write the settings file; the new values stay in memory.
    virtual void report_save_failure(const std::exception& e) = 0;

protected:
    ~SettingsWindowHost() = default;  // not owned through this interface
};

}  // namespace velmora
