#pragma once

#include "morvane/Export.h"

namespace morvane {

// What the signature view tells its delegate. The view offers no way to
// attach one, so none of these calls leaves the view; startedDrawing and
// finishedDrawing are never sent at all.
class MORVANE_EXPORT PeluSignatureViewDelegate {
  public:
    virtual ~PeluSignatureViewDelegate() = default;
    // A touch began (after the smoothing buffer was set).
    virtual void didStart() = 0;
    // A touch ended (after the end dot was added).
    virtual void didFinish() = 0;
    virtual void startedDrawing() = 0;
    virtual void finishedDrawing() = 0;
};

}  // namespace morvane
