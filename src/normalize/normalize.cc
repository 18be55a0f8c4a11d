// Lands with the normalize module.
