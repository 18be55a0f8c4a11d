#pragma once
// The five root options shared by learn and check, and the normalization config built from them.
// Lands with normalization.
