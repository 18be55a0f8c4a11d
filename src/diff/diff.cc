// Lands with the diff module.
