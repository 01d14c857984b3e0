// Checking the rectangle against the image, and reporting the cut.
#include "check_and_report.h"

#include "../imagelib/messages.h"

namespace {

// Checks a resolved rectangle against the image, or just for being non-empty, and prints what will
// be cut. Edges are inclusive, so a last edge before the first means an empty or inverted range;
// the two helpers here test that for both public checks. The first test that fails reports through
// pm_error, so the order of the tests decides which message the user sees.
void check_columns_not_inverted(const cut_rectangle& r)
{
    if (r.first_col > r.last_col)
        pm_error("You have specified a left edge (%d) that is to the right\n"
                 "of the right edge you specified (%d)",
                 r.first_col, r.last_col);
}

void check_rows_not_inverted(const cut_rectangle& r)
{
    if (r.first_row > r.last_row)
        pm_error("You have specified a top edge (%d) that is below\n"
                 "the bottom edge you specified (%d)",
                 r.first_row, r.last_row);
}

} // namespace

void check_rectangle(const cut_rectangle& r, int cols, int rows)
{
    if (r.first_col < 0)
        pm_error("You have specified a left edge (%d) that is beyond\n"
                 "the left edge of the image (0)",
                 r.first_col);
    // The last valid column is cols - 1: in an image 100 wide, a right edge of 100 is refused and
    // 99 passes.
    if (r.last_col > cols - 1)
        pm_error("You have specified a right edge (%d) that is beyond\n"
                 "the right edge of the image (%d)",
                 r.last_col, cols - 1);
    // With a left edge of 0 or more, a negative right edge is inverted as well; testing it first
    // gives the message that names the image's edge.
    if (r.last_col < 0)
        pm_error("You have specified a right edge (%d) that is beyond\n"
                 "the left edge of the image (0)",
                 r.last_col);
    // Past this test 0 <= first_col <= last_col <= cols - 1 holds, so the left edge needs no test
    // of its own against the right side.
    check_columns_not_inverted(r);
    if (r.first_row < 0)
        pm_error("You have specified a top edge (%d) that is above the top edge of the image (0)",
                 r.first_row);
    if (r.last_row > rows - 1)
        pm_error("You have specified a bottom edge (%d) that is below the\n"
                 "bottom edge of the image (%d)",
                 r.last_row, rows - 1);
    if (r.last_row < 0)
        pm_error("You have specified a bottom edge (%d) that is above the\n"
                 "top edge of the image (0)",
                 r.last_row);
    // This closes the same chain for the rows.
    check_rows_not_inverted(r);
}

void check_not_empty(const cut_rectangle& r)
{
    // A width of 0 from column 5 resolves to columns 5 to 4, which is caught here as inverted.
    check_columns_not_inverted(r);
    check_rows_not_inverted(r);
}

void report_cut(const cut_rectangle& r, int cols, int rows)
{
    pm_message("Image goes from Row 0, Column 0 through Row %d, Column %d", rows - 1, cols - 1);
    pm_message("Cutting from Row %d, Column %d through Row %d Column %d", r.first_row, r.first_col,
               r.last_row, r.last_col);
}

void report_tiles(const tile_grid& tiles)
{
    // The overlap is worked out from the grid: a size of 256 with a step of 240 prints 16.
    pm_message("Tiles: %lld across and %lld down, %lld x %lld pixels, overlapping by %lld%s",
               static_cast<long long>(tiles.cols.count), static_cast<long long>(tiles.rows.count),
               static_cast<long long>(tiles.cols.size), static_cast<long long>(tiles.rows.size),
               static_cast<long long>(tiles.cols.size - tiles.cols.step),
               tiles.pad ? ", padded to full size at the far edges" : "");
}
