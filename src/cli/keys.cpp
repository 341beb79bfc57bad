// SPDX-License-Identifier: BSD-3-Clause
#include "cli/keys.h"

namespace {

// What a lone byte means; false for none.
bool KeyOf(char c, Key* key) {
    // Letters count in either case, and a sign shares its meaning with a neighbour such as = for
    // +, so Shift does not matter. `*key` is left unset when the answer is false.
    switch (c) {
        case ' ': *key = Key::PlayPause; return true;
        case 'r':
        case 'R': *key = Key::Restart; return true;
        case 'n':
        case 'N': *key = Key::Next; return true;
        case 'p':
        case 'P': *key = Key::Previous; return true;
        case '+':
        case '=': *key = Key::VolumeUp; return true;
        case '-':
        case '_': *key = Key::VolumeDown; return true;
        case ',':
        case '<': *key = Key::SeekBackShort; return true;
        case '.':
        case '>': *key = Key::SeekForwardShort; return true;
        case 'h':
        case 'H':
        case '?': *key = Key::Help; return true;
        case 'f':
        case 'F': *key = Key::FadeToNext; return true;
        case 'l':
        case 'L': *key = Key::ToggleEndless; return true;
        case 'j':
        case 'J': *key = Key::LoopStart; return true;
        case 'q':
        case 'Q': *key = Key::Quit; return true;
        default: return false;
    }
}

// A control sequence ends with a byte from 0x40 to 0x7E.
bool EndsSequence(char c) { return c >= 0x40 && c <= 0x7E; }

}  // namespace

// `pending` is empty between keys and begins with ESC inside a sequence. It outlives the call, so
// a cursor key split over two reads, ESC [ and then C, still gives one key.
void DecodeKeys(KeyDecoder* decoder, const char* bytes, std::size_t size, std::vector<Key>* keys) {
    std::string& seq = decoder->pending;
    for (std::size_t i = 0; i < size; ++i) {
        char c = bytes[i];
        if (!seq.empty()) {
            seq += c;
            // ESC [ ... final, or ESC O final (the cursor keys in either mode).
            if (seq.size() == 2 && c != '[' && c != 'O') {
                // ESC before any other byte is no sequence: the ESC is dropped and the byte read
                // alone, so Alt+q, sent as ESC q, is q.
                seq.clear();
                Key key;
                if (KeyOf(c, &key)) keys->push_back(key);
                continue;
            }
            // The size is checked because [ and O lie in the final range themselves and would end
            // the sequence at once.
            if (seq.size() > 2 && EndsSequence(c)) {
                // ESC [ C has 3 bytes, ESC [ 1 ; 5 C has a modifier; ESC [ 5 C is neither and
                // gives no key.
                bool plain = seq.size() == 3 || seq.find(';') != std::string::npos;
                // ESC [ 1 ; 2 C: the modifier 2 is Shift alone.
                bool shift = seq.size() > 3 && seq.compare(seq.size() - 3, 2, ";2") == 0;
                if (plain && c == 'C') keys->push_back(shift ? Key::SeekForwardShort : Key::SeekForward);
                if (plain && c == 'D') keys->push_back(shift ? Key::SeekBackShort : Key::SeekBack);
                seq.clear();
            } else if (seq.size() > 16) {
                // A sequence with no final byte is given up at 17 bytes, or it would swallow every
                // later key.
                seq.clear();
            }
            continue;
        }
        if (c == '\x1b') {
            // Held until more bytes come, so the Escape key alone gives no key.
            seq = c;
            continue;
        }
        Key key;
        if (KeyOf(c, &key)) keys->push_back(key);
    }
}
