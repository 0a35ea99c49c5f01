import { useEffect, useState } from "react";
import { isDark, nextTheme, readTheme, themeColor, THEME_KEY, type Theme } from "../lib/theme";
import { MonitorIcon, MoonIcon, SunIcon } from "./icons";
import { Button } from "./ui";

const DARK_QUERY = "(prefers-color-scheme: dark)";

function storedTheme(): Theme {
  try {
    return readTheme(localStorage.getItem(THEME_KEY));
  } catch {
    return "system";
  }
}

function apply(theme: Theme) {
  const dark = isDark(theme, window.matchMedia(DARK_QUERY).matches);
  document.documentElement.classList.toggle("dark", dark);
  document.querySelector('meta[name="theme-color"]')?.setAttribute("content", themeColor(dark));
}

/** Cycles system, light and dark; "system" follows the browser while chosen. */
export function ThemeButton() {
  const [theme, setTheme] = useState<Theme>(storedTheme);

  useEffect(() => {
    apply(theme);
    if (theme !== "system") return;
    const media = window.matchMedia(DARK_QUERY);
    const follow = () => apply("system");
    media.addEventListener("change", follow);
    return () => media.removeEventListener("change", follow);
  }, [theme]);

  const cycle = () => {
    const next = nextTheme(theme);
    try {
      localStorage.setItem(THEME_KEY, next);
    } catch {
      // storage may be disabled; the choice then lasts for this page only
    }
    setTheme(next);
  };

  const Icon = theme === "light" ? SunIcon : theme === "dark" ? MoonIcon : MonitorIcon;
  return (
    <Button
      variant="ghost"
      size="icon"
      onClick={cycle}
      aria-label={`Theme: ${theme}`}
      title={`Theme: ${theme}`}
      data-theme-choice={theme}
    >
      <Icon />
    </Button>
  );
}
