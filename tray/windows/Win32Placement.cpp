#include "tray/windows/Win32Placement.h"

namespace tray {

void TWin32PlacementWindow::Capture() {
    if (!Live()) return;
    placement_.length = sizeof placement_;
    ::GetWindowPlacement(window_, &placement_);
    ::GetWindowRect(window_, &bounds_);
    style_ = ::GetWindowLongPtrW(window_, GWL_STYLE);
    visible_ = ::IsWindowVisible(window_);
    iconic_ = ::IsIconic(window_);
    captured_ = true;
}

TWindowPlacement TWin32PlacementWindow::GetPlacement() {
    WINDOWPLACEMENT wp{};
    wp.length = sizeof wp;
    if (Live())
        ::GetWindowPlacement(window_, &wp);
    else if (captured_)
        wp = placement_;
    TWindowPlacement p;
    p.Flags = static_cast<std::int32_t>(wp.flags);
    p.ShowCmd = static_cast<std::int32_t>(wp.showCmd);
    p.MinX = wp.ptMinPosition.x;
    p.MinY = wp.ptMinPosition.y;
    p.MaxX = wp.ptMaxPosition.x;
    p.MaxY = wp.ptMaxPosition.y;
    p.Left = wp.rcNormalPosition.left;
    p.Top = wp.rcNormalPosition.top;
    p.Right = wp.rcNormalPosition.right;
    p.Bottom = wp.rcNormalPosition.bottom;
    return p;
}

void TWin32PlacementWindow::SetPlacement(const TWindowPlacement& p) {
    if (!Live()) return;
    WINDOWPLACEMENT wp{};
    wp.length = sizeof wp;
    wp.flags = static_cast<UINT>(p.Flags);
    wp.showCmd = static_cast<UINT>(p.ShowCmd);
    wp.ptMinPosition = {p.MinX, p.MinY};
    wp.ptMaxPosition = {p.MaxX, p.MaxY};
    wp.rcNormalPosition = {p.Left, p.Top, p.Right, p.Bottom};
    ::SetWindowPlacement(window_, &wp);
}

bool TWin32PlacementWindow::Visible() { return Live() ? ::IsWindowVisible(window_) != FALSE : visible_; }

bool TWin32PlacementWindow::Sizeable() {
    const LONG_PTR style = Live() ? ::GetWindowLongPtrW(window_, GWL_STYLE) : style_;
    return (style & WS_THICKFRAME) != 0;
}

bool TWin32PlacementWindow::MinimizedMainWindow() {
    return mainWindow_ && (Live() ? ::IsIconic(window_) != FALSE : iconic_);
}

void TWin32PlacementWindow::Bounds(std::int32_t& left, std::int32_t& top, std::int32_t& width,
                                   std::int32_t& height) {
    RECT r = bounds_;
    if (Live()) ::GetWindowRect(window_, &r);
    left = r.left;
    top = r.top;
    width = r.right - r.left;
    height = r.bottom - r.top;
}

void TWin32PlacementWindow::StopCentering() {
    if (OnStopCentering) OnStopCentering();
}

std::int32_t TWin32PlacementWindow::ScreenWidth() { return ::GetSystemMetrics(SM_CXSCREEN); }
std::int32_t TWin32PlacementWindow::ScreenHeight() { return ::GetSystemMetrics(SM_CYSCREEN); }

std::int32_t TWin32PlacementWindow::PixelsPerInch() {
    HDC dc = ::GetDC(nullptr);
    const int ppi = ::GetDeviceCaps(dc, LOGPIXELSY);
    ::ReleaseDC(nullptr, dc);
    return ppi;
}

}  // namespace tray
