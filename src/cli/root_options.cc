// Lands with normalization.
