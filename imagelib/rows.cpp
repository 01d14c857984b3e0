// Rows: the pixel record and the buffers that hold a row of them.
#include "rows.h"

#include <cstdint>
#include <cstdlib>

#include "messages.h"

void* pm_allocrow(int count, std::size_t size)
{
    if (count < 0 || size == 0)
        pm_error("Cannot allocate a row of %d elements of %zu bytes.", count, size);
    // Divide rather than multiply, so that the test cannot overflow itself.
    if (std::size_t(count) > SIZE_MAX / size)
        pm_error("Out of memory: a row of %d elements of %zu bytes is too large.", count, size);
    void* row = std::malloc(count == 0 ? 1 : std::size_t(count) * size);
    if (!row)
        pm_error("Out of memory: cannot allocate a row of %d elements of %zu bytes.", count, size);
    return row;
}

void pm_freerow(void* row)
{
    std::free(row);
}
