// The window-position storage of a Win32 window: GetWindowPlacement and
// SetWindowPlacement behind TPlacementWindow. A dialog that is destroyed
// before its position is saved takes a snapshot first (Capture).
#pragma once

#include <windows.h>

#include <functional>

#include "control/FormStorage.h"

namespace tray {

class TWin32PlacementWindow : public TPlacementWindow {
public:
    explicit TWin32PlacementWindow(HWND window = nullptr, bool mainWindow = false)
        : window_(window), mainWindow_(mainWindow) {}
    void SetWindow(HWND window) { window_ = window; }
    // Keeps the window's present state for a later save.
    void Capture();
    // Run by StopCentering.
    std::function<void()> OnStopCentering;

    TWindowPlacement GetPlacement() override;
    void SetPlacement(const TWindowPlacement& placement) override;
    bool Visible() override;
    bool Sizeable() override;
    bool MinimizedMainWindow() override;
    void Bounds(std::int32_t& left, std::int32_t& top, std::int32_t& width, std::int32_t& height) override;
    void StopCentering() override;
    std::int32_t ScreenWidth() override;
    std::int32_t ScreenHeight() override;
    std::int32_t PixelsPerInch() override;

private:
    bool Live() const { return window_ && ::IsWindow(window_); }
    HWND window_;
    bool mainWindow_;
    bool captured_ = false;
    WINDOWPLACEMENT placement_{};
    RECT bounds_{};
    LONG_PTR style_ = 0;
    bool visible_ = false;
    bool iconic_ = false;
};

}  // namespace tray
