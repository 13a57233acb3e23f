#pragma once

// The window's fonts are those of its Windows original, "MS Sans Serif"; this takes the nearest faces
// the machine has. A key number fills its panel in the original's narrow bitmap font, so narrow faces
// come first. Call once the application object exists, before the window is built.
namespace Fonts {

void substituteNearestFaces();

} // namespace Fonts
