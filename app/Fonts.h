#pragma once

// The window's fonts are those of its Windows original, "MS Sans Serif"; this takes the nearest faces
// the machine has. A key number fills its panel in the original's narrow bitmap font, so narrow faces
// come first. Where the machine has no face at all, the log says so, once. The window calls it as it
// is built; calling it again changes nothing.
namespace Fonts {

void substituteNearestFaces();

} // namespace Fonts
