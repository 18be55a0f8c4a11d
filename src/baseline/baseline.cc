// Lands with the baseline module.
