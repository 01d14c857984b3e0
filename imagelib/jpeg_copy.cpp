// Copying a rectangle's DCT blocks from a JPEG into a JPEG, without
// decoding them: read iMCU row by iMCU row from a baseline image of one
// scan, entropy-decoding and encoding the blocks here; gathered whole
// through libjpeg's coefficients for every other image.
#include "jpeg_codec.h"
#include "jpeg_state.h"
