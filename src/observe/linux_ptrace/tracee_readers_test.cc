// Lands with the observer.
