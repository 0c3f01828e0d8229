#pragma once
// Korean particles after a value: "503으로", "'005930'과", "AAPL을". The form follows the sound
// of the value's last letter as read aloud (digits as a number, Latin letters by their names).
#include <string>
#include <string_view>

namespace priceloom {

// `forms` is the pair "after a final consonant/after a vowel": "을/를", "이/가", "은/는", "과/와",
// "으로/로", "이에요/예요", "이라/라"... For "으로/로" a final ㄹ takes the second form ("1로", "엘로").
// Trailing quotes, brackets and spaces are looked past ("'005930'" ends in 0).
std::string_view particle_for(std::string_view value, std::string_view forms);
// value followed by its particle: with_particle("503", "으로/로") == "503으로"
std::string with_particle(std::string_view value, std::string_view forms);

}  // namespace priceloom
