// Minimal embeddable page until the real one lands.
document.getElementById("app")!.textContent = "nubo";
