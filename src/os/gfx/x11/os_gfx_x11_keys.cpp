// Key table: X keysyms to the program's key indices.
#include <X11/keysym.h>

#include "os/gfx/x11/os_gfx_x11.h"

// Tries the contiguous keysym ranges first, then the single keys in the switch. Both letter cases
// give the same index: XK_c and XK_C return GFX_KEY_A + 2 = 5. Punctuation is matched in its
// unshifted form only, so XK_less, a shifted comma on a US keyboard, returns GFX_KEY_NONE.
u32 gfx_key_from_keysym(u64 keysym) {
    if (keysym >= XK_a && keysym <= XK_z) return GFX_KEY_A + (u32)(keysym - XK_a);
    if (keysym >= XK_A && keysym <= XK_Z) return GFX_KEY_A + (u32)(keysym - XK_A);
    if (keysym >= XK_0 && keysym <= XK_9) return GFX_KEY_0 + (u32)(keysym - XK_0);
    // The subtraction works because X numbers these function keys consecutively: XK_F5 gives 39 +
    // 4 = 43. XK_F13 lies past the range and ends in the default case.
    if (keysym >= XK_F1 && keysym <= XK_F12) return GFX_KEY_F1 + (u32)(keysym - XK_F1);
    switch (keysym) {
        // Left and right modifiers share one index, so the result does not tell which of the two
        // keys it was.
        case XK_Shift_L:
        case XK_Shift_R:
            return GFX_KEY_SHIFT;
        case XK_Control_L:
        case XK_Control_R:
            return GFX_KEY_CONTROL;
        // Meta counts as Alt, and Hyper as Super below.
        case XK_Meta_L:
        case XK_Meta_R:
        case XK_Alt_L:
        case XK_Alt_R:
            return GFX_KEY_ALT;
        case XK_Super_L:
        case XK_Super_R:
        case XK_Hyper_L:
        case XK_Hyper_R:
            return GFX_KEY_SUPER;
        case XK_Up:
            return GFX_KEY_UP;
        case XK_Down:
            return GFX_KEY_DOWN;
        case XK_Left:
            return GFX_KEY_LEFT;
        case XK_Right:
            return GFX_KEY_RIGHT;
        case XK_Home:
            return GFX_KEY_HOME;
        case XK_End:
            return GFX_KEY_END;
        case XK_Page_Up:
            return GFX_KEY_PAGE_UP;
        case XK_Page_Down:
            return GFX_KEY_PAGE_DOWN;
        case XK_space:
            return GFX_KEY_SPACE;
        case XK_Return:
            return GFX_KEY_RETURN;
        case XK_Escape:
            return GFX_KEY_ESCAPE;
        case XK_BackSpace:
            return GFX_KEY_BACKSPACE;
        case XK_Tab:
            return GFX_KEY_TAB;
        case XK_Delete:
            return GFX_KEY_DELETE;
        case XK_Insert:
            return GFX_KEY_INSERT;
        case XK_comma:
            return GFX_KEY_COMMA;
        case XK_period:
            return GFX_KEY_PERIOD;
        case XK_semicolon:
            return GFX_KEY_SEMICOLON;
        case XK_apostrophe:
            return GFX_KEY_APOSTROPHE;
        case XK_grave:
            return GFX_KEY_GRAVE;
        case XK_minus:
            return GFX_KEY_MINUS;
        case XK_equal:
            return GFX_KEY_EQUALS;
        case XK_slash:
            return GFX_KEY_SLASH;
        case XK_backslash:
            return GFX_KEY_BACKSLASH;
        case XK_bracketleft:
            return GFX_KEY_BRACKET_LEFT;
        case XK_bracketright:
            return GFX_KEY_BRACKET_RIGHT;
        default:
            // Lies above GFX_KEY_COUNT, so test for it before using the result as an array index.
            return GFX_KEY_NONE;
    }
}
